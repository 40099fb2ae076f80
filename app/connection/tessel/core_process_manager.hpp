#pragma once
// The app's one owner of tessel: starts it for a configuration (through the installed service
// when its port answers, else as a child process), remembers how it runs, and stops it. Starts
// and stops run one after another on one chain, so a stop that comes late never tears down the
// session of a later start. The configuration file with the node's credentials is written only
// for a child, readable by the user alone, and deleted on every way out of a start.

#include <QString>
#include <QStringList>

#include <boost/json/object.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "connection/ports/conn_error.hpp"
#include "connection/tessel/control_api_base.hpp"
#include "connection/tessel/core_child.hpp"
#include "connection/tessel/core_launch_settings.hpp"
#include "connection/tessel/core_service_client.hpp"
#include "connection/ports/core_start_request.hpp"
#include "connection/tessel/service_log_watcher.hpp"
#include "connection/ports/system_proxy_port.hpp"
#include "connection/tessel/tun_leftovers.hpp"
#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "foundation/task.hpp"
#include "platform/app_commands.hpp"

namespace brenlow::connection {

class CoreProcessManager {
  public:
    struct Parts {
        foundation::Clock& clock;
        foundation::LogService& log;
        platform::CommandRunner& runner;
        ControlApiBase& controlBase;
        ControlHttp& http;
        SystemProxyPort& systemProxy;
        ServiceLogWatcher& serviceLog;
        CoreServiceClient& service;
        CoreChildFactory newChild;
        // Undoes what a TUN child left when it ended; none: nothing is undone by the app.
        TunLeftovers* tunLeftovers = nullptr;
    };

    CoreProcessManager(Parts parts, CoreLaunchSettings settings);
    ~CoreProcessManager();

    foundation::Task<ConnResult<>> startCore(CoreStartRequest request);
    foundation::Task<void> stopCore();
    // stopCore within 5 s; the outcome is ignored (the stop itself runs on).
    foundation::Task<void> stopCoreQuietly();
    // Before the app quits or relaunches: stopCore within `limitMs`, then the child is killed
    // if it still runs.
    foundation::Task<void> stopForExit(int limitMs);
    // POST /switch of the running tessel (its own base, else the service's).
    foundation::Task<ConnResult<>> postServiceSwitch(boost::json::object config);

    foundation::Task<QStringList> collectSystemDns();
    foundation::Task<bool> isElevated();
    foundation::Task<ConnError> reportMissingCore(QString corePath);

    // Bound to the child's outputs and exit.
    void readCoreStdoutLine(const QString& line);
    void classifyCoreLogLine(const QString& line);
    void onCoreExit(int exitCode);

    // Called when the child ends without a stop; the connection controller installs it.
    std::function<void()> exitCallback;

    bool running() const { return running_; }
    bool stopping() const { return stopping_; }
    bool serviceMode() const { return serviceMode_; }
    bool hasProcess() const { return process_ != nullptr; }
    std::optional<qint64> pid() const { return process_ ? std::optional<qint64>(pid_) : std::nullopt; }
    const std::optional<QString>& apiBase() const { return apiBase_; }
    const std::optional<foundation::EngineMode>& runningEngine() const { return engineMode_; }
    // The running engine as tessel's configuration and the log lines write it.
    std::optional<QString> engineMode() const {
        if (!engineMode_) return std::nullopt;
        return foundation::engineModeText(*engineMode_);
    }
    // After a hot engine switch: the engine the running tessel now has (what a stop undoes).
    void setEngineMode(std::optional<foundation::EngineMode> engine) { engineMode_ = engine; }
    const std::optional<QString>& lastErrorLine() const { return lastErrorLine_; }
    const CoreLaunchSettings& settings() const { return settings_; }

  private:
    void dropPendingConfig();
    // A failed start, with tessel's last error line when it gave one.
    ConnError startFailure() const;
    foundation::Task<ConnResult<>> runStart(foundation::Task<void> previous, CoreStartRequest request);
    foundation::Task<void> runStop(foundation::Task<void> previous);
    foundation::Task<ConnResult<>> startNow(CoreStartRequest request);
    foundation::Task<ConnResult<>> startChild(QString config, foundation::EngineMode engine);
    foundation::Task<ConnResult<>> startInServiceMode(QString config, foundation::EngineMode engine);
    // Once tessel's HTTP proxy listens (5 s): the system proxy; a port that never opens is logged.
    foundation::Task<ConnResult<>> enableProxyOnceListening(QString notReadyNote);
    // TUN carries the traffic: the system proxy is off while it runs (a failure is logged).
    foundation::Task<void> turnProxyOffForTun();
    foundation::Task<void> stopNow();
    bool childGone(int generation) const;
    // After a TUN child ended: its leftovers undone, then the exit reported (`reportExit`).
    void undoTunLeftoversThen(bool reportExit);
    // Waits up to `limitMs` for the child of `generation` to end; false when this manager went meanwhile.
    foundation::Task<bool> waitChildGone(int generation, int limitMs);
    void markStopped();
    void forgetChild();
    QString text(const QString& zh, const QString& en) const { return settings_.language.pick(zh, en); }

    Parts parts_;
    CoreLaunchSettings settings_;
    // The last start or stop; the next one waits for it.
    foundation::Task<void> chain_ = foundation::Task<void>::ready();

    std::unique_ptr<CoreChild> process_;
    qint64 pid_ = 0;
    int childGeneration_ = 0;
    bool running_ = false;
    bool stopping_ = false;
    bool serviceMode_ = false;
    // The child runs TUN (the engine mode is cleared before a stop ends it).
    bool childTun_ = false;
    // The undo after the last TUN child ended; a stop and the next start wait for it.
    foundation::Task<void> tunUndo_ = foundation::Task<void>::ready();
    std::optional<QString> apiBase_;
    // The configuration of a child that has not printed its API line yet.
    QString pendingConfigPath_;
    bool apiLineSeen_ = false;
    std::optional<QString> lastErrorLine_;
    std::optional<foundation::EngineMode> engineMode_;
    QString token_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// "<type> <server>:<port> node=<id>" of a configuration text, for logs; "unknown" when it is no
// JSON object.
QString describeNode(const QString& configText);

}  // namespace brenlow::connection
