// The app's window and tray with stand-in collaborators, for the tray test under a real X server:
// it waits for its tray icon, then walks through the tray's paths and prints what it sees, one
// line per step, and ends with the tray's Quit (the test checks the exit).
//   brenlow_tray_harness --shots DIR --label NAME [--hang-disconnect] [--tray-icon PATH]
// With --real-input the steps are a person's: real pointer input through the X server (xdotool)
// on the title bar's buttons, the tray icon and the title bar's drag area.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <functional>

#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "shell/chrome/chrome_widgets.hpp"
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

// Real input through the X server, as a person's pointer gives it.
void xdotool(const QStringList& args) {
    QProcess::execute(QStringLiteral("xdotool"), args);
}
void clickAt(QPoint at, int button = 1, int repeat = 1) {
    xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
    waitMs(150);
    xdotool({QStringLiteral("click"), QStringLiteral("--repeat"), QString::number(repeat), QStringLiteral("--delay"),
             QStringLiteral("90"), QString::number(button)});
}

QString rectText(const QRect& r) {
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// The caption buttons of the title bar, left to right: minimise, maximise, close.
std::vector<QWidget*> captionButtons(shell::chrome::TitleBar& bar) {
    std::vector<QWidget*> buttons;
    for (QWidget* w : bar.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (dynamic_cast<shell::chrome::CaptionButton*>(w)) buttons.push_back(w);
    std::sort(buttons.begin(), buttons.end(), [](QWidget* a, QWidget* b) { return a->x() < b->x(); });
    return buttons;
}

int realInput(QApplication& qapp, shell::frame::App& app, shell::tray::QtTrayIcon& icon,
              const std::function<void(const QString&)>& grab, const QString& label) {
    shell::frame::AppFrame& frame = *app.frame();
    shell::chrome::TitleBar& bar = *frame.shell().titleBar();
    const auto state = [&](const QString& step) {
        say(QStringLiteral("%1 visible=%2 minimized=%3 maximized=%4 active=%5 paused=%6 at=%7")
                .arg(step)
                .arg(int(frame.isVisible()))
                .arg(int(frame.isMinimized()))
                .arg(int(frame.isMaximized()))
                .arg(int(frame.isActiveWindow()))
                .arg(int(app.frames().paused()))
                .arg(rectText(frame.geometry())));
    };
    const auto settled = [&] { waitMs(600); };
    frame.activateWindow();
    waitFor([&] { return frame.isActiveWindow(); }, 3000);
    settled();
    const QRect home = frame.geometry();
    say(QStringLiteral("home at=") + rectText(home));
    const std::vector<QWidget*> buttons = captionButtons(bar);
    if (buttons.size() != 3) {
        say(QStringLiteral("error caption buttons %1").arg(buttons.size()));
        return 2;
    }
    const auto centreOf = [](QWidget* w) { return w->mapToGlobal(w->rect().center()); };
    const auto trayCentre = [&] { return icon.icon().geometry().center(); };

    const auto minimise = [&] {
        clickAt(centreOf(buttons[0]));
        waitFor([&] { return frame.isMinimized() || !frame.isVisible(); }, 3000);
        settled();
    };
    const auto restoreFromTray = [&](const QString& step) {
        clickAt(trayCentre());
        waitFor([&] { return frame.isVisible() && !frame.isMinimized() && frame.isActiveWindow(); }, 3000);
        settled();
        state(step);
        say(QStringLiteral("%1-home=%2").arg(step).arg(int(frame.geometry() == home)));
    };

    // Minimised with the title bar's button, then one left click on the tray icon.
    minimise();
    state(QStringLiteral("after-minimise"));
    restoreFromTray(QStringLiteral("after-tray-click"));
    grab(QStringLiteral("xvfb-restored-") + label);

    // Minimised again: the first right click opens the menu; a left click then restores.
    minimise();
    clickAt(trayCentre(), 3);
    waitFor([&] { return icon.menu().isVisible(); }, 3000);
    say(QStringLiteral("after-right-click menu=%1").arg(int(icon.menu().isVisible())));
    icon.menu().hide();
    waitMs(300);
    restoreFromTray(QStringLiteral("after-menu-tray-click"));

    // Closed to the tray with the title bar's close button, then the tray icon again.
    clickAt(centreOf(buttons[2]));
    waitFor([&] { return !frame.isVisible(); }, 3000);
    settled();
    state(QStringLiteral("after-close"));
    restoreFromTray(QStringLiteral("after-hidden-tray-click"));

    // A double click on the drag area maximises; another one restores.
    const QPoint drag = bar.mapToGlobal(QPoint(60, bar.height() / 2));
    clickAt(drag, 1, 2);
    waitFor([&] { return frame.isMaximized(); }, 3000);
    settled();
    state(QStringLiteral("after-double-click"));
    clickAt(bar.mapToGlobal(QPoint(60, bar.height() / 2)), 1, 2);
    waitFor([&] { return !frame.isMaximized(); }, 3000);
    settled();
    state(QStringLiteral("after-second-double-click"));

    // A press and a pull past the drag distance moves the window with the pointer.
    const QRect before = frame.geometry();
    const QPoint from = bar.mapToGlobal(QPoint(60, bar.height() / 2));
    xdotool({QStringLiteral("mousemove"), QString::number(from.x()), QString::number(from.y())});
    waitMs(150);
    xdotool({QStringLiteral("mousedown"), QStringLiteral("1")});
    waitMs(150);
    for (int step = 1; step <= 8; ++step) {
        xdotool({QStringLiteral("mousemove"), QString::number(from.x() + 10 * step), QString::number(from.y() + 5 * step)});
        waitMs(60);
    }
    xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
    waitFor([&] { return frame.geometry().topLeft() != before.topLeft(); }, 3000);
    settled();
    const QPoint moved = frame.geometry().topLeft() - before.topLeft();
    say(QStringLiteral("after-drag moved=%1,%2").arg(moved.x()).arg(moved.y()));

    say(QStringLiteral("quitting"));
    QTimer::singleShot(0, [&] { app.tray().quitApp(); });
    return qapp.exec();
}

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
        .trayIconPath = arg(QStringLiteral("--tray-icon")),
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

    const auto grab = [&](const QString& shot) {
        if (shots.isEmpty()) return;
        QDir().mkpath(shots);
        QGuiApplication::primaryScreen()->grabWindow(0).save(QDir(shots).filePath(shot + QStringLiteral(".png")));
    };
    if (args.contains(QStringLiteral("--real-input"))) {
        waitMs(900);  // the start-up indicator's minimum time and its cross-fade
        const int rc = realInput(qapp, app, icon, grab, name);
        say(QStringLiteral("exit %1").arg(rc));
        return rc;
    }

    shell::frame::AppFrame& frame = *app.frame();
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
        // Through the menu when there is an icon to open it from.
        if (QAction* quit = icon.action(QStringLiteral("quit")); quit && icon.icon().isVisible())
            quit->trigger();
        else
            app.tray().quitApp();
    });
    const int rc = qapp.exec();
    say(QStringLiteral("exit %1").arg(rc));
    return rc;
}
