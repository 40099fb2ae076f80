// The desktop app's entry: loads the preferences, logs its start and runs the event loop until
// the window system or a termination signal (SIGINT, SIGTERM: the console's Ctrl+C) asks it to end.
#include <QApplication>
#include <QDir>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "foundation/clock.hpp"
#include "foundation/error_keywords.hpp"
#include "foundation/feedback_service.hpp"
#include "foundation/language.hpp"
#include "foundation/log_service.hpp"
#include "foundation/preference_store.hpp"
#include "platform/app_paths.hpp"
#include "platform/secret_store.hpp"

namespace {

int g_signal_fd = -1;

void on_signal(int sig) {
    const char byte = static_cast<char>(sig);
    (void)!::write(g_signal_fd, &byte, 1);
}

// Turns the signals into a quit of the event loop: the handler only writes to a socket pair.
bool quit_on_signals(QCoreApplication& app) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    g_signal_fd = fds[0];
    auto* notifier = new QSocketNotifier(fds[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [fd = fds[1], &app] {
        char byte = 0;
        (void)!::read(fd, &byte, 1);
        app.quit();
    });
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Brenlow"));
    QApplication::setApplicationVersion(QStringLiteral("1.1.1.15"));
    QApplication::setQuitOnLastWindowClosed(false);
    quit_on_signals(app);

    auto& log = brenlow::foundation::LogService::instance();
    log.setVpnPermissionTest(brenlow::foundation::isVpnPermissionError);
    if (auto work = platform::AppPaths::work_folder(); !work)
        log.logWarn(QStringLiteral("App"),
                    QStringLiteral("work folder unavailable: ") + QString::fromStdString(work.error().text));

    using brenlow::foundation::PreferenceStore;
    PreferenceStore prefs;
    if (auto folder = platform::AppPaths::preference_folder()) {
        prefs = PreferenceStore(QDir(QString::fromStdString(folder->string())).filePath("preferences.json"));
        const QString err = prefs.load();
        if (!err.isEmpty()) log.logWarn(QStringLiteral("App"), err);
    }
    // Support uploads and automatic tickets need the session secrets: without a store they stay
    // unavailable (the log service says so when asked).
    std::unique_ptr<platform::SecretStore> secrets;
    if (auto folder = platform::AppPaths::preference_folder())
        secrets = platform::open_secret_store(*folder / "secrets");
    if (secrets)
        brenlow::foundation::installDiagnosticsUpload(log, prefs, *secrets, brenlow::foundation::systemClock());

    // Version texts look like addresses to the log's sanitiser, so the start line names none.
    log.logInfo(QStringLiteral("App"), QStringLiteral("start prefs=") + QString::number(prefs.keys().size()) +
                                           QStringLiteral(" lang=") +
                                           brenlow::foundation::currentLanguageTag());

    const int rc = app.exec();
    log.logInfo(QStringLiteral("App"), QStringLiteral("exit code=") + QString::number(rc));
    return rc;
}
