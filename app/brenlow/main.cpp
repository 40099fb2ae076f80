// The desktop app's entry: builds the composition root and the window over it, starts both and
// runs the event loop until the tray's Quit, the window system or a termination signal (SIGINT,
// SIGTERM: the console's Ctrl+C) asks it to end; then stops tessel and clears the system proxy
// before the process ends, within a bound that a hanging destructor cannot stretch.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSocketNotifier>

#include <chrono>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "brenlow/app_composition.hpp"
#include "brenlow/app_settings.hpp"
#include "brenlow/app_window.hpp"
#include "brenlow/exit_watchdog.hpp"
#include "foundation/app_version.hpp"
#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "foundation/task.hpp"
#include "platform/app_paths.hpp"
#include "shell/kit/app_theme.hpp"
#include "shell/window/app_host.hpp"

namespace {

int g_signal_fd = -1;

void on_signal(int sig) {
    const char byte = static_cast<char>(sig);
    (void)!::write(g_signal_fd, &byte, 1);
}

// Turns the signals into the end of the event loop: the handler only writes to a socket pair. exit(),
// not quit(): quit() first asks the windows to close, and the window's close only hides it to the tray.
bool quit_on_signals(QCoreApplication& app) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    g_signal_fd = fds[0];
    auto* notifier = new QSocketNotifier(fds[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [fd = fds[1]] {
        char byte = 0;
        (void)!::read(fd, &byte, 1);
        QCoreApplication::exit(0);
    });
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0;
}

// Runs the event loop until the task is done or the limit has passed.
void finishWithin(const brenlow::foundation::Task<void>& task, int limitMs) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!task.done() && elapsed.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

// The composition's shutdown has its own bound; the destructors after it get this much more.
constexpr int kTeardownLimitMs = 5000;
constexpr int kShutdownLimitMs = brenlow::app::AppComposition::kExitStopLimitMs + 10'000;

}  // namespace

int main(int argc, char** argv) {
    // The first local, so it is destroyed last: armed at the end of the event loop, it covers the
    // shutdown and every destructor below.
    brenlow::app::ExitWatchdog watchdog;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Brenlow"));
    QApplication::setApplicationVersion(QString::fromLatin1(brenlow::foundation::kAppVersion));
    QApplication::setQuitOnLastWindowClosed(false);
    quit_on_signals(app);
    brenlow::shell::kit::applyAppTheme(app);

    auto& log = brenlow::foundation::LogService::instance();
    if (auto work = platform::AppPaths::work_folder(); !work)
        log.logWarn(QStringLiteral("App"),
                    QStringLiteral("work folder unavailable: ") + QString::fromStdString(work.error().text));

    brenlow::app::AppComposition composition(brenlow::app::AppSettings::fromEnvironment(),
                                             brenlow::foundation::systemClock(), log);
    // The window's collaborators over the composition; the shell's App runs the composition's start
    // as its first step, then shows the window with the root shell and the tray.
    const auto urls = brenlow::app::platformUrlLauncher();
    brenlow::app::AppWindow window(composition, *urls);
    brenlow::shell::frame::App shell(window.appDeps());
    auto started = shell.start();

    const int rc = app.exec();
    watchdog.arm(std::chrono::milliseconds(kShutdownLimitMs + kTeardownLimitMs), rc, "shutdown and teardown");
    // Quitting stops tessel first and takes the system proxy away: nothing of the app outlives it.
    auto down = composition.shutdown();
    finishWithin(down, kShutdownLimitMs);
    log.logInfo(QStringLiteral("App"), QStringLiteral("exit code=") + QString::number(rc));
    return rc;
}
