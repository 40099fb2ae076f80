#include "brenlow/connection_adapters.hpp"

#include <QFileInfo>

#include "connection/nodes/connect_metrics.hpp"
#include "connection/tessel/local_port.hpp"
#include "platform/system_paths.hpp"

namespace brenlow::app {

using foundation::Task;

Task<connection::ConnResult<void>> CoreControlAdapter::startCore(connection::CoreStartRequest request) {
    return manager_.startCore(std::move(request));
}

Task<connection::ConnResult<void>> CoreControlAdapter::stopCore() {
    // The launcher's stop never fails: whatever goes wrong is logged and the state is reset.
    auto stopping = manager_.stopCore();
    co_await stopping;
    co_return connection::ConnResult<void>{};
}

QString CoreControlAdapter::appDataDir() {
    // The user's own folder (0700); a failure shows in the write of tessel's files that follows.
    (void)platform::SystemPaths::create_user_folders(workFolder_.toStdString());
    return workFolder_;
}

bool EngineSwitchAdapter::tunDriverPresent() const {
    return QFileInfo::exists(tunDriver_);
}

Task<bool> EngineSwitchAdapter::waitLocalPort(int port, int limitMs) {
    return connection::waitLocalPort(clock_, static_cast<quint16>(port), limitMs);
}

QString ConnectionViewAdapter::connectPathLabel() const {
    return connection::connectPathLabel(s_.connection.connectSummary());
}

std::optional<qint64> ConnectionViewAdapter::connectTunnelAgeMs() const {
    const qint64 age = connection::connectTunnelAgeMs(s_.connection.connectSummary());
    return age < 0 ? std::nullopt : std::optional<qint64>(age);
}

double ConnectionViewAdapter::trafficMbps() const {
    const auto& t = s_.stats.traffic();
    return t.dlMbps + t.ulMbps;
}

}  // namespace brenlow::app
