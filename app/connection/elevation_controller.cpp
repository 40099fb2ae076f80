/*
 * Runs the move from an ordinary app instance to an elevated one, from the dialog request through
 * the relaunch to the check at the next start. The dialog's answers either switch to the system
 * proxy and connect, or store two flags and relaunch. Those flags are the only state that passes
 * between instances: one remembers the user's choice, the other marks a relaunch under way. The
 * start-up step reads both to tell whether to relaunch, finish or give up.
 */
#include "connection/elevation_controller.hpp"

#include "foundation/command_exec.hpp"

namespace brenlow::connection {

using foundation::CommandResult;
using foundation::runCommand;

using foundation::Task;

AdminRequiredTexts adminRequiredTexts(foundation::AppLanguage language) {
    const auto& l = language;
    return {
        l.pick(QStringLiteral("需要管理员权限"), QStringLiteral("Administrator Required")),
        l.pick(QStringLiteral("TUN 模式需要管理员权限来创建虚拟网卡。"),
               QStringLiteral(
                   "TUN mode requires administrator privileges to create the virtual network adapter.")),
        l.pick(QStringLiteral("点击「确认」后将以管理员身份重新启动应用。"),
               QStringLiteral("Click \"Confirm\" to restart the app with elevated permissions.")),
        l.pick(QStringLiteral("使用系统代理"), QStringLiteral("Use System Proxy")),
        l.pick(QStringLiteral("确认提权"), QStringLiteral("Confirm")),
    };
}

Task<bool> isElevated(platform::CommandRunner& runner, foundation::Clock& clock) {
    Task<CommandResult> running = runCommand(runner, "cmd", {"/c", "net", "session"}, 3000);
    // The runner ends the command at its limit; this bounds a runner that does not.
    Task<std::optional<CommandResult>> bounded = foundation::withTimeout(clock, running, 5000);
    const std::optional<CommandResult> r = co_await bounded;
    // Three things must hold: the outer optional is filled (no time-out at 5000 ms), the runner
    // reported no error, and the command exited with 0. Anything else counts as not elevated.
    co_return r&&* r && (*r)->exit_code == 0;
}

ElevationController::ElevationController(foundation::PreferenceStore& prefs, platform::CommandRunner& runner,
                                         platform::ProcessLauncher& launcher, foundation::Clock& clock,
                                         foundation::LogService& log, Relaunch relaunch, Hooks hooks,
                                         QObject* parent)
    : QObject(parent),
      prefs_(prefs),
      runner_(runner),
      launcher_(launcher),
      clock_(clock),
      log_(log),
      relaunch_(std::move(relaunch)),
      hooks_(std::move(hooks)) {}

void ElevationController::requestElevation() {
    if (adminDialogOpen_ || !hooks_.hasNavigatorContext || !hooks_.hasNavigatorContext()) return;
    // Set before the signal, so a request made by a directly connected slot already finds the
    // dialog open and returns.
    adminDialogOpen_ = true;
    emit adminDialogRequested();
}

void ElevationController::adminDialogClosed() {
    adminDialogOpen_ = false;
}

// Does nothing visible when no dialog is open, so both button handlers can call it first. The
// screen's own report through adminDialogClosed only clears the flag again.
void ElevationController::closeDialog() {
    if (adminDialogOpen_) emit adminDialogCloseRequested();
    adminDialogOpen_ = false;
}

void ElevationController::useSystemProxyInstead() {
    closeDialog();
    // The engine switch is asked for before the connect, since the connection is meant to come up
    // on the system proxy.
    if (hooks_.switchToSystemProxy) hooks_.switchToSystemProxy();
    if (hooks_.connect) hooks_.connect();
}

Task<void> ElevationController::confirmElevation() {
    closeDialog();
    // A flag that cannot be stored stops here: a relaunch without it could loop or be forgotten.
    if (!setAutoElevate(true)) co_return;
    if (!setElevatePending(true)) co_return;
    Task<void> relaunching = relaunchElevated();
    co_await relaunching;
}

Task<void> ElevationController::relaunchElevated() {
    if (hooks_.stopCore) {
        Task<void> stopping = hooks_.stopCore();
        Task<std::optional<foundation::detail::Unit>> bounded =
            foundation::withTimeout(clock_, stopping, kStopCoreLimitMs);
        const auto stopped = co_await bounded;
        // A time-out is only logged. The relaunch goes on, so a tessel that is slow to stop delays
        // it by at most kStopCoreLimitMs.
        if (!stopped)
            log_.logWarn(QStringLiteral("Core"),
                         QStringLiteral("stopCore timed out before elevated relaunch"));
    }
    // A failed start ends the app all the same; the next manual start clears the flags.
    if (auto started = launcher_.launch_elevated(relaunch_.program, relaunch_.args, relaunch_.folder);
        !started)
        log_.logWarn(QStringLiteral("App"), QStringLiteral("elevated relaunch failed: ") +
                                                QString::fromStdString(started.error().text));
    auto pause = foundation::sleepFor(clock_, 100);
    co_await pause;
    if (hooks_.exitApp) hooks_.exitApp(0);
}

Task<void> ElevationController::resumeElevationAtStartup() {
    const bool pending = readElevatePending();
    const bool autoElevate = readAutoElevate();
    // Without either flag there is nothing to finish or retry, and an ordinary start is spared the
    // elevation command.
    if (!pending && !autoElevate) co_return;
    Task<bool> checking = isElevated(runner_, clock_);
    const bool elevated = co_await checking;
    if (elevated) {
        // Only the pending mark is cleared. Auto-elevate stays on, so a later start without rights
        // relaunches again.
        if (pending) setElevatePending(false);  // the relaunch arrived
        co_return;
    }
    if (pending) {
        // The relaunch did not arrive elevated (refused or failed): no more automatic tries.
        if (setElevatePending(false)) setAutoElevate(false);
        co_return;
    }
    // The mark must be stored before relaunching, as it is all that tells the next instance it is
    // a second try. Example: auto-elevate is true, pending false and the app not elevated, so
    // pending becomes true and the app relaunches. If the new instance also lacks rights, it
    // clears both flags and stays, and the start after that returns early.
    if (!setElevatePending(true)) co_return;
    Task<void> relaunching = relaunchElevated();
    co_await relaunching;
}

// A flag that was never stored reads as false, so a first run attempts no relaunch.
bool ElevationController::readElevatePending() const {
    return prefs_.getBool(kElevatePendingKey).value_or(false);
}
bool ElevationController::readAutoElevate() const {
    return prefs_.getBool(kAutoElevateKey).value_or(false);
}
bool ElevationController::setElevatePending(bool value) {
    return prefs_.setBool(kElevatePendingKey, value);
}
bool ElevationController::setAutoElevate(bool value) {
    return prefs_.setBool(kAutoElevateKey, value);
}

}  // namespace brenlow::connection

#include "moc_elevation_controller.cpp"
