#pragma once
// The tessel service as the app reaches it: whether its control port answers, whether it is
// installed and can be started with `sc`, and the POST /switch that hands it a configuration.
// Before node credentials go to the service port the listener must be the service's (its account
// or its process, from the system's table of TCP owners) and the service must accept the token it
// wrote at installation; afterwards every new connection to the port is checked the same way
// before anything goes out on it.

#include <QString>
#include <QStringList>

#include <boost/json/object.hpp>

#include <functional>
#include <optional>

#include "connection/ports/conn_error.hpp"
#include "connection/tessel/control_api_base.hpp"
#include "connection/tessel/control_http.hpp"
#include "connection/tessel/core_launch_settings.hpp"
#include "connection/tessel/service_log_watcher.hpp"
#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "foundation/task.hpp"
#include "platform/app_commands.hpp"

namespace brenlow::connection {

// Who may hold the service port: a socket of root (only root can own one), or of the service's
// own account, or of the process the service manager names for the service when that process can
// be seen. The system's TCP table gives every socket's account to everyone; a normal user cannot
// see a root process behind its socket.
struct ServiceTrust {
    struct Owner {
        std::optional<qint64> pid;  // none when the process cannot be seen
        qint64 uid = 0;
    };
    // The listener on 127.0.0.1:port; none when nothing listens. Called off the event loop.
    std::function<std::optional<Owner>(quint16 port)> listenerOwner;
    // The socket that answers the connection with these ends (its server side), with its process
    // when `withProcess` and it can be seen; none when there is no such open socket. Called off
    // the event loop.
    std::function<std::optional<Owner>(const ConnectionEnds& ends, bool withProcess)> serverSideOwner;
    // The process id the service manager reports for the service; none when it runs none.
    std::function<std::optional<qint64>()> serviceProcessId;
    // The service's account (SYSTEM; root here).
    qint64 serviceUid = 0;

    // Whether a socket of this account is the service's without looking at its process.
    bool trustedAccount(qint64 uid) const { return uid == 0 || uid == serviceUid; }
    // Why the socket of `owner` on `port` is not the service's; none when it is.
    std::optional<QString> refusal(quint16 port, const std::optional<Owner>& owner,
                                   const std::optional<qint64>& servicePid) const;
    // The check of every new connection to the service port: who answers on that very connection.
    ConnectionCheck connectionCheck(quint16 port) const;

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
    // What every connection to the service port must pass.
    ConnectionCheck connectionCheck() const { return trust_.connectionCheck(settings_.servicePort); }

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
