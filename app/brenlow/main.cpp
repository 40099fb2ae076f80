// The desktop app's entry: loads the preferences, logs its start and runs the event loop until
// the window system or a termination signal (SIGINT, SIGTERM: the console's Ctrl+C) asks it to end.
#include <QApplication>
#include <QDir>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "foundation/preference_store.hpp"
#include "platform/app_paths.hpp"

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

    if (auto work = platform::AppPaths::work_folder(); !work)
        std::fprintf(stderr, "[WRN] [App] work folder: %s\n", work.error().text.c_str());

    using brenlow::foundation::PreferenceStore;
    PreferenceStore prefs;
    if (auto folder = platform::AppPaths::preference_folder()) {
        prefs = PreferenceStore(QDir(QString::fromStdString(folder->string())).filePath("preferences.json"));
        const QString err = prefs.load();
        if (!err.isEmpty()) std::fprintf(stderr, "[WRN] [App] %s\n", qPrintable(err));
    }
    std::printf("[INF] [App] start version=%s prefs=%lld\n", qPrintable(QApplication::applicationVersion()),
                static_cast<long long>(prefs.keys().size()));
    std::fflush(stdout);

    const int rc = app.exec();
    std::printf("[INF] [App] exit code=%d\n", rc);
    return rc;
}
