#pragma once
// The tessel service as the app reaches it: whether its control port answers, whether it is
// installed and can be started with `sc`, and the POST /switch that hands it a configuration.
// Before node credentials go to the service port the listener must be the service's (its process
// or its account, from the system's table of TCP owners) and the service must accept the token it
// wrote at installation.

#include <QString>
#include <QStringList>

#include <boost/json/object.hpp>

#include <functional>
#include <optional>

#include "connection/conn_error.hpp"
#include "connection/control_http.hpp"
#include "connection/core_launch_settings.hpp"
#include "connection/service_log_watcher.hpp"
#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "foundation/task.hpp"
#include "platform/app_commands.hpp"

namespace brenlow::connection {

// Who may hold the service port.
struct ServiceTrust {
    struct Owner {
        qint64 pid = 0;
        qint64 uid = 0;
    };
    // The listener on 127.0.0.1:port; none when it cannot be seen. Called off the event loop.
    std::function<std::optional<Owner>(quint16 port)> listenerOwner;
    // The process id the service manager reports for the service; none when it runs none.
    std::function<std::optional<qint64>()> serviceProcessId;
    // The service's account (SYSTEM; root here).
    qint64 serviceUid = 0;

    // The system's TCP table and service manager.
    static ServiceTrust system();
};

class CoreServiceClient {
  public:
    CoreServiceClient(platform::CommandRunner& runner, ControlHttp& http, foundation::Clock& clock,
                      foundation::LogService& log, ServiceLogWatcher& serviceLog, ServiceTrust trust,
                      CoreLaunchSettings settings);

    foundation::Task<bool> isServicePortOpen();
    foundation::Task<bool> isCoreServiceInstalled();
    foundation::Task<void> startCoreService();
    foundation::Task<bool> waitServicePort();
    foundation::Task<bool> recoverService();
    // "exit=<code> output=<compacted>" or "error=<error>".
    foundation::Task<QString> runSc(QStringList args);

    // The installed token, after checking that the port is the service's and takes it.
    foundation::Task<ConnResult<QString>> trustedServiceToken();
    // POST <base>/switch {"config": config} within 30 s.
    foundation::Task<ConnResult<>> postServiceSwitch(boost::json::object config, QString base, QString token);

    const CoreLaunchSettings& settings() const { return settings_; }

  private:
    platform::CommandRunner& runner_;
    ControlHttp& http_;
    foundation::Clock& clock_;
    foundation::LogService& log_;
    ServiceLogWatcher& serviceLog_;
    ServiceTrust trust_;
    CoreLaunchSettings settings_;
};

// Standard output, a line break and standard error, white-space runs as one blank, trimmed; a
// text longer than `limit` + 1 characters is cut to `limit` and "...".
QString compactCommandOutput(const platform::CommandOutput& out, int limit = 480);

}  // namespace brenlow::connection
