#pragma once
// tessel as the app's child through the real core launcher (the process manager with its
// service client, which finds no service and starts the child). Kept behind this small face so
// that a test can also include the connection controller's own ports.
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "connection/ports/conn_error.hpp"
#include "connection/tessel/control_api_base.hpp"
#include "connection/tessel/core_api_client.hpp"
#include "foundation/log_service.hpp"
#include "foundation/node_model.hpp"
#include "foundation/task.hpp"

namespace brenlow::shell::screens::connect::testkit {

class RealLauncher {
  public:
    RealLauncher(QString tesselPath, quint16 httpProxyPort);
    ~RealLauncher();

    QString workFolder() const;
    connection::ControlApiBase& base();
    connection::CoreApiClient& api();
    foundation::LogService& log();

    foundation::Task<connection::ConnResult<void>> start(QString config, foundation::EngineMode engine);
    foundation::Task<void> stop();
    void setOnExit(std::function<void()> onExit);
    std::optional<qint64> pid() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

bool processAlive(qint64 pid);

}  // namespace brenlow::shell::screens::connect::testkit
