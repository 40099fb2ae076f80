// The data-plane recovery actions of the connection controller: a TUN rebuild when the data
// plane stalled with growing dial errors, and a TUN stop when the local route is unreachable
// (the node is not to blame). Both are single-flight with a cool-down counted from the start of
// the previous run, and both give way to anything newer the user started meanwhile.

#include <QRegularExpression>

#include "connection/connection_controller.hpp"
#include "foundation/command_exec.hpp"

namespace brenlow::connection {

using foundation::CommandResult;
using foundation::runCommand;

using foundation::ConnectionState;
using foundation::ConnectionStatus;
using foundation::Task;

namespace {

const QString kRecoveryTag = QStringLiteral("Core");

QString recoveryFlag(bool b) {
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

}  // namespace

// The two actions differ in their words only: what the log lines call them and their busy flag.
struct ConnectionController::TunActionTexts {
    // Plain Latin-1 only: admitTunAction wraps these strings in QLatin1String, which would garble
    // any other character. The first one follows a fixed prefix, giving "Windows TUN data-plane
    // recovery requested: ...".
    const char* action;    // "data-plane recovery"
    const char* busyName;  // "recovering"
    const char* busySkip;  // "already_recovering"
};

// Runs the gates in a fixed order: engine mode, connection status, busy flag, cool-down. `busy`
// and `lastAt` refer to the calling action's own members, so a rebuild and a stop neither block
// each other here nor share a cool-down. On true the flag is already set, and the caller's
// coroutine owes its clearing.
bool ConnectionController::admitTunAction(const TunActionTexts& texts, bool& busy,
                                          std::optional<qint64>& lastAt, const QString& reason) {
    const QString status = foundation::connectionStatusName(state_.status);
    const QString engine = engineText();
    const QString action = QStringLiteral("Windows TUN ") + QLatin1String(texts.action);
    // Logged ahead of the gates so that refused requests leave a trace too; the busy value printed
    // is the one from before this request.
    d_.log.logWarn(kRecoveryTag, action + QStringLiteral(" requested: status=") + status +
                                     QStringLiteral(" mode=") + engine + QLatin1Char(' ') +
                                     QLatin1String(texts.busyName) + QLatin1Char('=') + recoveryFlag(busy) +
                                     QStringLiteral(" reason=") + reason);
    const QString skipped = action + QStringLiteral(" skipped: ");
    if (d_.engine.mode() != foundation::EngineMode::tun) {
        d_.log.logWarn(kRecoveryTag, skipped + QStringLiteral("engine_mode=") + engine);
        return false;
    }
    if (state_.status != ConnectionStatus::connected) {
        d_.log.logWarn(kRecoveryTag, skipped + QStringLiteral("status=") + status);
        return false;
    }
    if (busy) {
        d_.log.logWarn(kRecoveryTag, skipped + QLatin1String(texts.busySkip));
        return false;
    }
    const qint64 now = d_.clock.monotonicMs();
    // The limit is inclusive. After a run admitted at 50000, a request at 170000 has 120000 ms
    // elapsed and is still suppressed; one at 170001 passes. An empty `lastAt` means no run yet,
    // so the first request skips this gate.
    if (lastAt && now - *lastAt <= kTunActionCooldownMs) {
        d_.log.logWarn(kRecoveryTag, action + QStringLiteral(" suppressed by cooldown: elapsedMs=") +
                                         QString::number(now - *lastAt) + QStringLiteral(" reason=") +
                                         reason);
        return false;
    }
    // Only an admitted request moves the timestamp, so a stream of refused ones cannot prolong the
    // cool-down. Both values are set before the coroutine starts, hence a second request arriving
    // while the first is suspended finds them.
    lastAt = now;
    busy = true;
    return true;
}

void ConnectionController::requestTunRecovery(const QString& reason) {
    static const TunActionTexts texts{"data-plane recovery", "recovering", "already_recovering"};
    if (!admitTunAction(texts, forceReconnectInProgress_, lastTunRecoveryAtMs_, reason)) return;
    d_.log.logError(kRecoveryTag,
                    QStringLiteral("Windows TUN data plane stalled — rebuilding TUN pipeline: ") + reason);
    // The task is dropped and nobody awaits it: the result shows only in the state and the log,
    // and rebuildTun has to reset the busy flag itself.
    rebuildTun();
}

// Disconnect, pause, forced connect. Each exit must clear forceReconnectInProgress_; a path that
// forgot it would have every later recovery refused as already running.
Task<void> ConnectionController::rebuildTun() {
    const QString step = QStringLiteral("Windows TUN recovery step=");
    d_.log.logWarn(kRecoveryTag, step + QStringLiteral("disconnect_begin"));
    Task<void> down = disconnect();
    co_await down;
    d_.log.logWarn(kRecoveryTag, step + QStringLiteral("disconnect_done"));
    if (disposed_) {
        d_.log.logWarn(kRecoveryTag, QStringLiteral("Windows TUN recovery abort: notifier_disposed"));
        forceReconnectInProgress_ = false;
        co_return;
    }
    // Read after our own disconnect, which raises the epoch itself; a value taken before it would
    // never match below. With 8 here, a user's connect and disconnect during the wait make it 10,
    // and the rebuild gives way.
    const qint64 ours = connectEpoch_;
    d_.log.logWarn(kRecoveryTag, step + QStringLiteral("settle_wait_500ms"));
    co_await foundation::sleepFor(d_.clock, 500);
    if (disposed_) {
        d_.log.logWarn(kRecoveryTag,
                       QStringLiteral("Windows TUN recovery abort after wait: notifier_disposed"));
        forceReconnectInProgress_ = false;
        co_return;
    }
    // A connect and a disconnect by the user during the wait leave "disconnected" too: the epoch
    // tells that someone else has acted.
    if (state_.status != ConnectionStatus::disconnected || connectEpoch_ != ours) {
        d_.log.logWarn(kRecoveryTag, QStringLiteral("Windows TUN recovery abort after wait: status=") +
                                         foundation::connectionStatusName(state_.status));
        forceReconnectInProgress_ = false;
        co_return;
    }
    d_.log.logWarn(kRecoveryTag, step + QStringLiteral("reconnect_begin"));
    Task<void> up = connect(true);
    co_await up;
    // connect reports failure through the state and not to its awaiter, so the status logged here
    // is the only sign of whether the rebuild worked.
    d_.log.logWarn(kRecoveryTag, step + QStringLiteral("reconnect_done status=") +
                                     foundation::connectionStatusName(state_.status));
    forceReconnectInProgress_ = false;
}

void ConnectionController::requestTunEgressStop(const QString& reason) {
    static const TunActionTexts texts{"local egress failure", "handling", "already_handling"};
    if (!admitTunAction(texts, tunEgressStopInProgress_, lastTunEgressStopAtMs_, reason)) return;
    d_.log.logError(kRecoveryTag,
                    QStringLiteral("Windows TUN local route unreachable — stopping TUN session: ") + reason);
    // The epoch is handed over as it stands at admission, so anything the user starts during the
    // diagnosis can be told apart from the session that failed.
    stopTunSession(connectEpoch_);
}

// Collects the route and interface summaries first, while the session is still up, since the
// disconnect may change both. They only feed the log: whatever the commands return, the stop goes
// ahead unless the epoch moved.
Task<void> ConnectionController::stopTunSession(qint64 epoch) {
    Task<QString> routeTask =
        runCommandSummary("route", {"print", "0.0.0.0"}, /*withDefaultRoute=*/true, /*withAdapter=*/false);
    const QString route = co_await routeTask;
    Task<QString> ifTask =
        runCommandSummary("netsh", {"interface", "ipv4", "show", "interfaces"}, false, true);
    const QString interfaces = co_await ifTask;
    d_.log.logWarn(kRecoveryTag, QStringLiteral("Windows TUN local egress diag route=[") + route +
                                     QStringLiteral("] interfaces=[") + interfaces + QLatin1Char(']'));
    // The diagnosis takes a moment; a session the user started meanwhile is not ours to stop.
    if (epoch != connectEpoch_) {
        d_.log.logWarn(kRecoveryTag, QStringLiteral("Windows TUN local egress step=skip_newer_session"));
        tunEgressStopInProgress_ = false;
        co_return;
    }
    d_.log.logWarn(kRecoveryTag, QStringLiteral("Windows TUN local egress step=disconnect_begin"));
    Task<void> down = disconnect();
    co_await down;
    d_.log.logWarn(kRecoveryTag, QStringLiteral("Windows TUN local egress step=disconnect_done"));
    // Our disconnect raised the epoch by one; anything beyond that is newer than the stop.
    if (!disposed_ && connectEpoch_ == epoch + 1) {
        // Comes after the disconnect so that the explanation replaces the plain disconnected
        // state. Admitted at epoch 12, our disconnect makes it 13 and the message is shown; a
        // user's connect in between makes it 14 and that newer state stays untouched.
        setState(ConnectionState::failed(
            pick("网络连接异常", "Network connection issue"),
            pick("Windows TUN 本地路由不可达。已停止当前 TUN "
                 "会话；请先切换到系统代理模式，或重启网络适配器/设备后再试。",
                 "Windows TUN local routing is unreachable. The current TUN session was stopped; switch to "
                 "System "
                 "Proxy mode, or restart the network adapter/device and try again.")));
    }
    tunEgressStopInProgress_ = false;
}

// Condenses a command's output to one log line such as "exit=0 lines=24 default4=true". Program
// and arguments are taken by value because the coroutine may outlive the caller's temporaries once
// it suspends.
Task<QString> ConnectionController::runCommandSummary(std::string program, std::vector<std::string> args,
                                                      bool withDefaultRoute, bool withAdapter) {
    Task<CommandResult> run = runCommand(d_.commands, std::move(program), std::move(args), 2000);
    const CommandResult result = co_await run;
    // A command that could not be run becomes text as well, so the caller needs no error path. One
    // that ran and returned a nonzero code goes on below and reports it as exit=.
    if (!result) co_return QStringLiteral("error=") + QString::fromStdString(result.error().text);
    // Bytes that are not valid UTF-8 turn into replacement characters. That does no harm to the
    // checks below, which look for ASCII text only.
    const auto text = [](const std::vector<std::uint8_t>& bytes) {
        return QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()),
                                 static_cast<qsizetype>(bytes.size()));
    };
    // The newline between the streams keeps an unterminated last line of output from merging with
    // the first error line; the blank line it may add is not counted.
    const QString output = text(result->out) + QLatin1Char('\n') + text(result->err);
    int lines = 0;
    for (const QString& line : output.split(QRegularExpression(QStringLiteral("\r\n|\n"))))
        if (!line.trimmed().isEmpty()) ++lines;
    QStringList parts{QStringLiteral("exit=") + QString::number(result->exit_code),
                      QStringLiteral("lines=") + QString::number(lines)};
    if (withDefaultRoute) {
        static const QRegularExpression defaultRoute(QStringLiteral("^\\s*0\\.0\\.0\\.0\\s+0\\.0\\.0\\.0\\s"),
                                                     QRegularExpression::MultilineOption);
        parts << QStringLiteral("default4=") + recoveryFlag(defaultRoute.match(output).hasMatch());
    }
    if (withAdapter)
        parts << QStringLiteral("ovraIf=") + recoveryFlag(output.toLower().contains(QLatin1String("ovra")));
    co_return parts.join(QLatin1Char(' '));
}

}  // namespace brenlow::connection
