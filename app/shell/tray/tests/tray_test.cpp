/*
 * Tests the tray menu's content, the tray controller and the frame pause. The controller runs on a
 * fake window and a fake icon, with a clock that moves only when a test advances it; its exit step
 * records the code instead of ending the process, so whole quit sequences can be followed step by
 * step. The frame driver test at the end is different: it uses real time and Qt's event loop, and
 * therefore checks bounds rather than exact times.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
#include <QVariantAnimation>

#include "shell_fakes.hpp"
#include "shell/tray/render_pause.hpp"
#include "shell/tray/tray_controller.hpp"
#include "shell/tray/tray_menu.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::shell::tray {
namespace {

using foundation::AppLanguage;
using foundation::LogLevel;
using foundation::ManualClock;
using foundation::Task;
using shell::testing::FakeTrayIcon;
using shell::testing::FakeWindow;
using shell::testing::Gate;
using shell::testing::logLines;

// Separators count as items with an empty key and label, which makes five entries of three actions
// and two separators. The connection state changes only the third entry; the language changes the
// labels but never the keys.
TEST(TrayMenu, FiveItemsInBothLanguagesConnectedOrNot) {
    struct Case {
        bool connected;
        bool chinese;
        QStringList keys;
        QStringList labels;
    };
    const Case cases[] = {
        {false, false, {"show", "", "connect", "", "quit"}, {"Show Window", "", "Connect", "", "Quit"}},
        {true, false, {"show", "", "disconnect", "", "quit"}, {"Show Window", "", "Disconnect", "", "Quit"}},
        {false, true, {"show", "", "connect", "", "quit"}, {"显示主窗口", "", "连接", "", "退出"}},
        {true, true, {"show", "", "disconnect", "", "quit"}, {"显示主窗口", "", "断开", "", "退出"}},
    };
    for (const Case& c : cases) {
        QStringList keys, labels;
        for (const TrayMenuItem& item : trayMenuItems(c.connected, AppLanguage{c.chinese})) {
            keys << item.key;
            labels << item.label;
        }
        EXPECT_EQ(keys, c.keys) << c.connected << c.chinese;
        EXPECT_EQ(labels, c.labels) << c.connected << c.chinese;
    }
}

// Counts what the frame pause asks of the engine.
struct FrameCounts {
    int taken = 0;
    int givenBack = 0;
    int requested = 0;
    // The functions hold this object's address, so it must stay in place and outlive the
    // RenderPause built from them. Their order is that of the Engine's fields: take, give back,
    // request.
    RenderPause::Engine engine() {
        return {[this] { ++taken; }, [this] { ++givenBack; }, [this] { ++requested; }};
    }
};

// Member order is part of the set-up: the controller is given references to the clock, log,
// window, icon and frames, so it is declared after them and destroyed first. A test steers it
// through plain fields: the hang flags choose whether a quit step returns a gate's task or a
// finished one, and the locale is read through a function, so a change counts at the next menu
// build.
class TrayControllerTest : public ::testing::Test {
  protected:
    ManualClock clock;
    foundation::LogService log{clock, [](const QString&) {}, {}};
    FakeWindow window;
    FakeTrayIcon icon;
    FrameCounts counts;
    RenderPause frames{counts.engine()};
    QLocale locale{QLocale::English, QLocale::UnitedStates};
    bool connected = false;
    int connectCalls = 0;
    int disconnectCalls = 0;
    int stopCoreCalls = 0;
    int proxyCalls = 0;
    std::vector<int> exits;
    Gate disconnectGate, stopGate, proxyGate;
    bool disconnectHangs = false, stopHangs = false, proxyHangs = false;

    TrayController tray{TrayController::Deps{
        .clock = clock,
        .log = log,
        .window = window,
        .icon = icon,
        .frames = frames,
        .iconPath = trayIconPath(QStringLiteral("/opt/brenlow")),
        .quit =
            QuitSteps{
                .stopCoreForExit =
                    [this] {
                        ++stopCoreCalls;
                        return stopHangs ? stopGate.wait() : Task<void>::ready();
                    },
                .disableSystemProxyOnExit =
                    [this] {
                        ++proxyCalls;
                        return proxyHangs ? proxyGate.wait() : Task<void>::ready();
                    },
                .exitProcess = [this](int code) { exits.push_back(code); },
            },
        .systemLocale = [this] { return locale; },
    }};

    // The callbacks only count their calls. They do not change connected, so a test that wants the
    // other menu sets it itself.
    TrayCallbacks callbacks() {
        return TrayCallbacks{
            .isConnected = [this] { return connected; },
            .connect = [this] { ++connectCalls; },
            .disconnect =
                [this] {
                    ++disconnectCalls;
                    return disconnectHangs ? disconnectGate.wait() : Task<void>::ready();
                },
        };
    }
    QStringList menuLabels() const {
        QStringList out;
        for (const auto& i : icon.menu) out << i.label;
        return out;
    }
};

// Covers what the first set-up does, that a rebuild before it is a harmless success, and that a
// second one adds no menu build. The two locales, Taiwan and the United Kingdom, show that the
// language decides the labels.
TEST_F(TrayControllerTest, SetUpOnceWithIconTooltipMenuAndClosePrevention) {
    EXPECT_TRUE(tray.rebuildTrayMenu().has_value());  // before the set-up: nothing
    EXPECT_EQ(icon.menuBuilds, 0);

    locale = QLocale(QLocale::Chinese, QLocale::Taiwan);
    tray.initTray(callbacks());
    EXPECT_TRUE(tray.initialized());
    EXPECT_EQ(icon.iconPath, QStringLiteral("/opt/brenlow/data/assets/icon/app_icon.ico"));
    EXPECT_EQ(icon.toolTip, QStringLiteral("Brenlow"));
    EXPECT_TRUE(window.closePrevented);
    EXPECT_EQ(window.frameOptions, 1);
    EXPECT_EQ(menuLabels(), (QStringList{"显示主窗口", "", "连接", "", "退出"}));

    // A second set-up does nothing; a rebuild reads the state and the locale of now.
    tray.initTray(callbacks());
    EXPECT_EQ(icon.menuBuilds, 1);
    connected = true;
    locale = QLocale(QLocale::English, QLocale::UnitedKingdom);
    ASSERT_TRUE(tray.rebuildTrayMenu().has_value());
    EXPECT_EQ(menuLabels(), (QStringList{"Show Window", "", "Disconnect", "", "Quit"}));
}

// A failed set-up still counts as done: initialized() is true, and even with the icon working
// again setUpTray() builds no menu. The failure leaves exactly one error line.
TEST_F(TrayControllerTest, AFailedSetUpIsLoggedAndNotTriedAgain) {
    icon.iconFails = true;
    tray.initTray(callbacks());
    const QStringList errors = logLines(log, LogLevel::error, "Tray");
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].startsWith("init failed: icon file missing: ")) << errors[0];
    EXPECT_TRUE(tray.initialized());
    icon.iconFails = false;
    tray.setUpTray();
    EXPECT_EQ(icon.menuBuilds, 0);
    // The window itself works: close prevention was set before the icon.
    EXPECT_TRUE(window.closePrevented);
}

TEST_F(TrayControllerTest, MenuItemsAndIconClickDispatch) {
    tray.initTray(callbacks());
    window.shown = false;
    // Frames are paused first so that "show" has something to resume; the check below would
    // otherwise pass without it.
    frames.pauseFrames();

    icon.onItem("show");
    EXPECT_TRUE(window.shown);
    EXPECT_EQ(window.focuses, 1);
    EXPECT_FALSE(frames.paused());

    icon.onItem("connect");
    EXPECT_EQ(connectCalls, 1);
    icon.onItem("disconnect");
    EXPECT_EQ(disconnectCalls, 1);
    // Unknown and empty keys must be ignored: the sum stays at the 2 calls made above, and no exit
    // is recorded.
    icon.onItem("nonsense");
    icon.onItem("");
    EXPECT_EQ(connectCalls + disconnectCalls, 2);
    EXPECT_TRUE(exits.empty());

    window.shown = false;
    icon.activate();  // left button on the icon
    EXPECT_TRUE(window.shown);

    // The exit is there as soon as the handler returns, because with no hang flag set each quit
    // step is already finished.
    icon.onItem("quit");
    EXPECT_EQ(exits, std::vector<int>{0});
}

// Several window events can report the same change, but the engine must be asked once per change.
// Close takes the frames (1) and the minimise after it does not; showing gives them back (1). The
// next minimise and restore bring both counts to 2, where the extra focus leaves them.
TEST_F(TrayControllerTest, WindowEventsPauseAndResumeFramesOnce) {
    tray.initTray(callbacks());
    window.events.close();
    EXPECT_FALSE(window.shown);
    EXPECT_TRUE(frames.paused());
    EXPECT_EQ(counts.taken, 1);
    window.events.minimise();  // already paused
    EXPECT_EQ(counts.taken, 1);

    tray.showMainWindow();
    EXPECT_EQ(counts.givenBack, 1);
    EXPECT_EQ(counts.requested, 1);

    window.events.minimise();
    EXPECT_EQ(counts.taken, 2);
    window.events.restore();
    window.events.focus();  // a focus after the restore does nothing more
    EXPECT_EQ(counts.givenBack, 2);
    EXPECT_EQ(counts.requested, 2);
}

// With nothing in the tray to bring it back, a hidden window would be beyond reach.
class TrayWithoutIcon : public TrayControllerTest, public ::testing::WithParamInterface<bool> {};

// The parameter chooses the cause: true removes the tray host, false makes setting the icon fail.
// Either must be in place before initTray(), which logs the warning. The window then counts as
// still shown but minimised, and its frames pause as they would for a hidden one.
TEST_P(TrayWithoutIcon, CloseMinimises) {
    const bool hostMissing = GetParam();
    if (hostMissing)
        icon.host = false;
    else
        icon.iconFails = true;
    tray.initTray(callbacks());
    EXPECT_EQ(logLines(log, LogLevel::warn, "Tray"),
              QStringList{hostMissing ? "no tray host: closing the window minimises it"
                                      : "no tray icon: closing the window minimises it"});
    window.events.close();
    EXPECT_TRUE(window.shown);
    EXPECT_TRUE(window.minimised);
    EXPECT_TRUE(frames.paused());
}

INSTANTIATE_TEST_SUITE_P(NoHostOrNoIcon, TrayWithoutIcon, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "NoHost" : "IconNotSet"; });

// Each step is bounded by its own limit, so a quit in which everything hangs takes the sum of the
// three. Stopping 1 ms short of a limit and then adding that 1 ms shows that the sequence moves on
// exactly at the limit, not before.
TEST_F(TrayControllerTest, QuitEndsTheProcessWithinItsBoundsWhenEveryStepHangs) {
    tray.initTray(callbacks());
    disconnectHangs = stopHangs = proxyHangs = true;
    auto quitting = tray.quitApp();
    // The second call returns a finished task and does not call disconnect again; the count is
    // checked here and once more after the exit.
    auto again = tray.quitApp();  // a second quit while one runs does nothing
    EXPECT_TRUE(again.done());
    EXPECT_EQ(disconnectCalls, 1);
    clock.advance(TrayController::kDisconnectLimitMs - 1);
    EXPECT_EQ(stopCoreCalls, 0);
    clock.advance(1);
    EXPECT_EQ(stopCoreCalls, 1);
    EXPECT_EQ(logLines(log, LogLevel::warn, "Tray"), QStringList{"quit: disconnect did not finish in 3 s"});
    clock.advance(TrayController::kStopCoreLimitMs);
    EXPECT_EQ(proxyCalls, 1);
    clock.advance(TrayController::kProxyLimitMs - 1);
    EXPECT_TRUE(exits.empty());
    clock.advance(1);
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_TRUE(quitting.done());
    EXPECT_EQ(disconnectCalls, 1);
}

TEST_F(TrayControllerTest, QuitGoesOnAtOnceWhenTheStepsFinish) {
    tray.initTray(callbacks());
    disconnectHangs = true;
    auto quitting = tray.quitApp();
    EXPECT_EQ(stopCoreCalls, 0);
    // Opening the gate runs the rest of the sequence inside this call: stop, proxy and exit are
    // all recorded when it returns, though the clock has not moved.
    disconnectGate.open();
    EXPECT_EQ(stopCoreCalls, 1);
    EXPECT_EQ(proxyCalls, 1);
    EXPECT_EQ(exits, std::vector<int>{0});
    // The clock was never advanced, so a limit timer left behind by a finished step would still be
    // counted here.
    EXPECT_EQ(clock.pendingTimers(), 0);

    // Without a disconnect installed (no shell yet), quit still clears and exits.
    TrayController bare{TrayController::Deps{.clock = clock,
                                             .log = log,
                                             .window = window,
                                             .icon = icon,
                                             .frames = frames,
                                             .iconPath = {},
                                             .quit = QuitSteps{.exitProcess = [this](int c) { exits.push_back(c); }}}};
    // This controller was never set up, and its stop and proxy steps are empty functions, which
    // quit has to skip. The second 0 in the list is its own exit.
    auto q = bare.quitApp();
    EXPECT_EQ(exits, (std::vector<int>{0, 0}));
}

// Both animations last 60 s, far longer than the test, so neither can stand still merely because
// it has ended.
TEST(FrameDriver, NoAnimationMovesWhilePausedAndItGoesOnAfter) {
    FrameDriver driver;
    driver.install();
    QVariantAnimation anim;
    anim.setStartValue(0.0);
    anim.setEndValue(1.0);
    anim.setDuration(60000);
    int ticks = 0;
    QObject::connect(&anim, &QVariantAnimation::valueChanged, [&] { ++ticks; });
    anim.start();
    QTest::qWait(150);
    EXPECT_TRUE(driver.ticking());
    EXPECT_GT(anim.currentTime(), 0);

    // The empty function means no frame is requested on resume. The engine refers to the driver,
    // which is declared earlier and so outlives it.
    RenderPause frames(RenderPause::driverEngine(driver, {}));
    frames.pauseFrames();
    // A repeated pause must change nothing: one resume below has to be enough to start the ticks
    // again.
    frames.pauseFrames();
    EXPECT_FALSE(driver.ticking());
    const int stoppedAt = anim.currentTime();
    const int ticksAt = ticks;
    // The wait keeps the event loop running, so a tick timer still active would show up as a moved
    // time or a new valueChanged.
    QTest::qWait(300);
    EXPECT_EQ(anim.currentTime(), stoppedAt);
    EXPECT_EQ(ticks, ticksAt);

    // An animation started while paused waits as well.
    QVariantAnimation late;
    late.setStartValue(0.0);
    late.setEndValue(1.0);
    late.setDuration(60000);
    late.start();
    QTest::qWait(100);
    EXPECT_EQ(late.currentTime(), 0);

    // Started before the resume, so it cannot measure less than the animation's own running time.
    // After a wait of about 150 ms the limit is about 250 ms; an animation that also counted the
    // paused 400 ms would stand near 550 and fail.
    QElapsedTimer resumed;
    resumed.start();
    frames.resumeFrames();
    EXPECT_TRUE(driver.ticking());
    QTest::qWait(150);
    EXPECT_GT(anim.currentTime(), stoppedAt);
    // The paused 400 ms are cut out: it goes on from where it stood.
    EXPECT_LE(anim.currentTime() - stoppedAt, resumed.elapsed() + 100);
    EXPECT_GT(late.currentTime(), 0);
    // Both animations are stopped before the driver is uninstalled, which leaves the thread on
    // Qt's default driver for later tests.
    anim.stop();
    late.stop();
    driver.uninstall();
}

}  // namespace
}  // namespace brenlow::shell::tray
