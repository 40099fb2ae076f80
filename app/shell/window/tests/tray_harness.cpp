// The app's window and tray with stand-in collaborators, for the tray test under a real X server:
// it waits for its tray icon, then walks through the tray's paths and prints what it sees, one
// line per step, and ends with the tray's Quit (the test checks the exit).
//   brenlow_tray_harness --shots DIR --label NAME [--hang-disconnect]
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QScreen>
#include <QTimer>
#include <cstdio>

#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "shell/kit/app_theme.hpp"
#include "shell/window/app_host.hpp"
#include "shell_fakes.hpp"

namespace {

using namespace brenlow;

void say(const QString& line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

void waitMs(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

template <class Pred>
bool waitFor(Pred pred, int ms) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Disconnect as the test asks: at once, or never.
class HarnessConnection final : public shell::testing::FakeConnection {
  public:
    bool hang = false;
    shell::testing::Gate never;
    foundation::Task<void> disconnect() override {
        ++disconnects;
        if (hang) return never.wait();
        set(foundation::ConnectionStatus::disconnected);
        return foundation::Task<void>::ready();
    }
};

QString menuText(shell::tray::QtTrayIcon& icon) {
    QStringList items;
    for (QAction* a : icon.menu().actions())
        items << (a->isSeparator() ? QStringLiteral("-") : a->data().toString() + QLatin1Char('=') + a->text());
    return items.join(QLatin1Char(';'));
}

}  // namespace

int main(int argc, char** argv) {
    QApplication qapp(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    shell::kit::applyAppTheme(qapp);
    const QStringList args = QCoreApplication::arguments();
    const auto arg = [&](const QString& name) {
        const int i = args.indexOf(name);
        return i >= 0 && i + 1 < args.size() ? args[i + 1] : QString();
    };
    const QString shots = arg(QStringLiteral("--shots"));
    const QString name = arg(QStringLiteral("--label"));

    foundation::Clock& clock = foundation::systemClock();
    foundation::LogService log(clock, [](const QString& line) { std::fprintf(stderr, "%s\n", qPrintable(line)); },
                               {});
    HarnessConnection connection;
    connection.hang = args.contains(QStringLiteral("--hang-disconnect"));
    shell::testing::FakeAccount account;
    account.state = shell::testing::FakeAccount::ready(true);

    shell::frame::App app(shell::frame::AppDeps{
        .clock = clock,
        .log = log,
        .connection = connection,
        .account = account,
        .ensurePrivacyNoticeAccepted =
            [](shell::screens::ShellContext) { return foundation::Task<std::expected<bool, QString>>::ready(true); },
    });
    auto started = app.start();
    if (!waitFor([&] { return app.frame() && app.tray().initialized(); }, 10000)) {
        say(QStringLiteral("error tray not set up"));
        return 2;
    }
    shell::tray::QtTrayIcon& icon = app.trayIcon();
    // Embedded once the tray host has given the icon its place.
    const bool embedded = waitFor([&] { return icon.icon().geometry().width() > 0; }, 5000);
    say(QStringLiteral("tray available=%1 embedded=%2 visible=%3")
            .arg(int(icon.hostAvailable()))
            .arg(int(embedded))
            .arg(int(icon.icon().isVisible())));
    say(QStringLiteral("menu ") + menuText(icon));
    connection.set(foundation::ConnectionStatus::connected);
    say(QStringLiteral("menu-connected ") + menuText(icon));
    connection.set(foundation::ConnectionStatus::disconnected);

    shell::frame::AppFrame& frame = *app.frame();
    const auto grab = [&](const QString& shot) {
        if (shots.isEmpty()) return;
        QDir().mkpath(shots);
        QGuiApplication::primaryScreen()->grabWindow(0).save(QDir(shots).filePath(shot + QStringLiteral(".png")));
    };
    waitMs(900);  // the start-up indicator's minimum time and its cross-fade
    grab(QStringLiteral("xvfb-window-") + name);
    if (embedded) {
        const QRect at = icon.icon().geometry();
        icon.menu().popup(QPoint(at.left() - 140, at.bottom() + 4));
        waitMs(300);
        grab(QStringLiteral("xvfb-tray-menu-") + name);
        icon.menu().hide();
    }

    const auto state = [&](const QString& step) {
        say(QStringLiteral("%1 visible=%2 minimized=%3 paused=%4")
                .arg(step)
                .arg(int(frame.isVisible()))
                .arg(int(frame.isMinimized()))
                .arg(int(app.frames().paused())));
    };
    frame.close();  // what the title bar's close button does
    waitFor([&] { return !frame.isVisible() || frame.isMinimized(); }, 3000);
    state(QStringLiteral("after-close"));
    if (QAction* show = icon.action(QStringLiteral("show"))) show->trigger();
    waitFor([&] { return frame.isVisible() && !frame.isMinimized(); }, 3000);
    state(QStringLiteral("after-show"));

    say(QStringLiteral("quitting"));
    QTimer::singleShot(0, [&] {
        if (QAction* quit = icon.action(QStringLiteral("quit")))
            quit->trigger();
        else
            app.tray().quitApp();
    });
    const int rc = qapp.exec();
    say(QStringLiteral("exit %1").arg(rc));
    return rc;
}
