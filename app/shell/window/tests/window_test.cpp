/*
 * Checks the app's window from its parts to the whole: where it is placed, which language is
 * chosen and how a bare widget is set up, then the frame and the app driven by fakes. The frame
 * and the app are built from the fixture's clock, log, connection and account, and a test can
 * change those afterwards to move the shell on. Hooks write their names into string lists, so
 * order and repetition are checked by comparing lists. Steps that depend on Qt's event loop are
 * waited for with QTest; the rest is expected as soon as the call returns.
 */
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QTest>

#include "shell/chrome/chrome_widgets.hpp"
#include "shell/window/app_frame.hpp"
#include "shell/window/app_host.hpp"
#include "shell/window/window_setup.hpp"
#include "shell_fakes.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::shell::frame {
namespace {

using foundation::ManualClock;
using foundation::Task;
using shell::testing::FakeAccount;
using shell::testing::FakeConnection;
using shell::testing::Gate;

TEST(PlaceWindow, CentredInTheVisibleAreaOfTheDisplayUnderTheCursor) {
    const QSize win(420, 720);
    // Primary with a 40 px taskbar at the bottom; a bigger display right of it; one left of it.
    const std::vector<DisplayArea> displays{
        {QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1040)},
        {QRect(1920, 0, 2560, 1440), QRect(1920, 0, 2560, 1400)},
        {QRect(-1280, 0, 1280, 1024), std::nullopt},
    };
    struct Case {
        const char* name;
        QPoint cursor;
        int primary;
        QPoint expected;
    };
    // Centring on the primary gives (1920 - 420) / 2 = 750 and (1040 - 720) / 2 = 160, with the
    // taskbar's 40 px left out. The secondary adds its left edge: 1920 + (2560 - 420) / 2 = 2990.
    // Without a visible area the -1280 offset is not added: (1280 - 420) / 2 = 430. A cursor on no
    // display falls back to the display at the primary index.
    const Case cases[] = {
        {"cursor on the primary", {100, 100}, 0, {750, 160}},
        {"cursor on the secondary", {2000, 1300}, 0, {1920 + 1070, 340}},
        // Without a visible area: full size, origin (0, 0).
        {"display without a visible area", {-10, 10}, 0, {430, 152}},
        {"cursor outside every display", {99999, 99999}, 0, {750, 160}},
        {"outside, another primary", {99999, 99999}, 1, {1920 + 1070, 340}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(placedWindowPosition(win, displays, c.primary, c.cursor), c.expected) << c.name;
    // A window larger than the area sticks out on both sides alike.
    EXPECT_EQ(placedWindowPosition(QSize(420, 1100), displays, 0, {5, 5}), QPoint(750, -30));
    // With no displays the primary index has nothing to point at, and the result is the origin.
    EXPECT_EQ(placedWindowPosition(win, {}, 0, {5, 5}), QPoint(0, 0));
}

TEST(ResolveAppLocale, ChineseOfAnyRegionOrScriptElseEnglish) {
    const std::pair<QLocale, const char*> cases[] = {
        {QLocale(QLocale::Chinese, QLocale::China), "zh"},
        {QLocale(QLocale::Chinese, QLocale::Taiwan), "zh"},
        {QLocale(QLocale::Chinese, QLocale::HongKong), "zh"},
        {QLocale(QLocale::Chinese, QLocale::TraditionalHanScript, QLocale::Singapore), "zh"},
        {QLocale(QLocale::English, QLocale::UnitedStates), "en"},
        {QLocale(QLocale::Japanese, QLocale::Japan), "en"},
        {QLocale(QLocale::German, QLocale::Germany), "en"},
    };
    for (const auto& [locale, expected] : cases) EXPECT_EQ(resolveAppLocale(locale), expected) << locale.name();
    // Compares two results instead of naming a language, so the check holds whatever the system
    // locale is.
    const QLocale saved = QLocale::system();
    EXPECT_EQ(resolveAppLocale(), resolveAppLocale(saved));
}

TEST(SetUpWindow, NormalStateThenSizePlaceMinimumAndReady) {
    for (const Qt::WindowState start : {Qt::WindowMaximized, Qt::WindowMinimized, Qt::WindowFullScreen}) {
        QWidget w;
        w.setWindowState(start);
        w.resize(900, 900);
        const DisplaySnapshot displays{{{QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1040)}}, 0, {10, 10}};
        int ready = 0;
        // The callback checks what must already be in place when it runs: normal state, final
        // size, final position. It has run by the time setUpWindow returns, so ready can be
        // checked straight away.
        setUpWindow(w, [&] {
            ++ready;
            EXPECT_EQ(w.windowState(), Qt::WindowNoState);
            EXPECT_EQ(w.size(), QSize(420, 720));
            EXPECT_EQ(w.pos(), QPoint(750, 160));
        }, displays);
        EXPECT_EQ(ready, 1);
        EXPECT_EQ(w.minimumSize(), QSize(420, 560));
        EXPECT_TRUE(w.windowFlags().testFlag(Qt::FramelessWindowHint));
        EXPECT_TRUE(w.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
        EXPECT_FALSE(w.windowFlags().testFlag(Qt::Tool));  // keeps its taskbar entry
        EXPECT_EQ(w.palette().color(QPalette::Window), QColor(8, 9, 10));
        w.resize(300, 300);
        EXPECT_EQ(w.size(), QSize(420, 560));  // never smaller than the minimum
    }
    EXPECT_EQ(appExitAnswer(), ExitAnswer::exit);
}

// The frame and the app in the tests are locals of the test body, so they are gone before these
// members, which they keep using.
class AppFrameTest : public ::testing::Test {
  protected:
    ManualClock clock;
    foundation::LogService log{clock, [](const QString&) {}, {}};
    FakeConnection connection;
    FakeAccount account;
    QStringList mounts;

    root::RootShellDeps shellDeps() {
        return root::RootShellDeps{
            .clock = clock, .log = log, .connection = connection, .account = account, .language = {}};
    }
};

TEST_F(AppFrameTest, CloseIsTheTraysOnceItPreventsItAndMountIsRecordedAfterTheFirstFrame) {
    AppFrame frame(shellDeps(), log, [this](const QString& m) { mounts << m; });
    EXPECT_EQ(frame.windowTitle(), QStringLiteral("Brenlow"));
    int closes = 0, unprevented = 0, minimised = 0, restored = 0;
    frame.setUnpreventedClose([&] { ++unprevented; });
    frame.setEventListener({.close = [&] { ++closes; },
                            .minimise = [&] { ++minimised; },
                            .restore = [&] { ++restored; },
                            .focus = {}});
    frame.resize(420, 720);
    frame.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !mounts.isEmpty(); }, 5000));
    EXPECT_EQ(mounts, QStringList{"app_mount"});

    frame.setClosePrevention(true);
    // close() returns false when the close event was refused, so the window stays open while the
    // listener is told.
    EXPECT_FALSE(frame.close());
    EXPECT_TRUE(frame.isVisible());
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(unprevented, 0);
    // The title bar's close button goes the same way.
    account.set(FakeAccount::ready(false));
    clock.advance(700);
    // The children come in the order they were added, not by position, and last() is taken to be
    // the close button.
    const auto buttons = frame.shell().titleBar()->findChildren<chrome::CaptionButton*>();
    ASSERT_EQ(buttons.size(), 3);
    QTest::mouseClick(buttons.last(), Qt::LeftButton);
    EXPECT_EQ(closes, 2);
    EXPECT_TRUE(frame.isVisible());

    frame.setWindowState(Qt::WindowMinimized);
    frame.setWindowState(Qt::WindowNoState);
    EXPECT_EQ(minimised, 1);
    EXPECT_EQ(restored, 1);

    // Before the tray takes the close over, a close ends the app (it could not be brought back).
    frame.setClosePrevention(false);
    EXPECT_TRUE(frame.close());
    EXPECT_EQ(unprevented, 1);
    QTest::qWait(20);
    EXPECT_EQ(mounts, QStringList{"app_mount"});  // once

    // Back to the foreground after having been in the background.
    frame.appRoot().onApplicationStateChanged(Qt::ApplicationActive);
    // Becoming active the first time records nothing; it takes an inactive state in between before
    // the next activation counts as "foreground".
    frame.appRoot().onApplicationStateChanged(Qt::ApplicationInactive);
    EXPECT_EQ(mounts, QStringList{"app_mount"});
    frame.appRoot().onApplicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(mounts, (QStringList{"app_mount", "foreground"}));
}

TEST_F(AppFrameTest, StartRunsTheStepsBeforeTheWindowInOrder) {
    // Each gate holds start() at one of its awaited steps, so the test can look at what has and
    // has not happened up to that point.
    Gate info, elevation;
    QStringList calls;
    AppDeps deps{
        .clock = clock,
        .log = log,
        .connection = connection,
        .account = account,
        .initPlatformInfo =
            [&] {
                calls << "platform-info";
                return info.wait();
            },
        .pickUpPendingInviteCode = [&] { calls << "invite"; },
        .resumeElevationAtStartup =
            [&] {
                calls << "elevation";
                return elevation.wait();
            },
        .recordAppMount = [&](const QString& m) { calls << m; },
        .quit = {.exitProcess = [&](int code) { calls << QString("exit %1").arg(code); }},
        .trayIconPath = QStringLiteral(BRENLOW_SOURCE_DIR "/data/assets/icon/app_icon.ico"),
        .proposedLocale = QLocale(QLocale::Chinese, QLocale::HongKong),
    };
    App app(std::move(deps));
    EXPECT_TRUE(app.language().chinese);
    auto started = app.start();
    EXPECT_EQ(calls, QStringList{"platform-info"});
    // open() resumes start() on the spot: before it returns, the invite step has run and the
    // elevation step has begun and is waiting on the second gate.
    info.open();
    EXPECT_EQ(calls, (QStringList{"platform-info", "invite", "elevation"}));
    EXPECT_EQ(app.frame(), nullptr);
    elevation.open();
    ASSERT_TRUE(started.done());
    ASSERT_NE(app.frame(), nullptr);
    EXPECT_TRUE(app.frame()->isVisible());
    EXPECT_EQ(app.frame()->size(), QSize(420, 720));
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls.contains("app_mount"); }, 5000));

    // The shell's start-up set the tray up: close is the tray's now. There is no tray host
    // offscreen, so the window is minimised rather than hidden for good.
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.tray().initialized(); }, 5000));
    EXPECT_FALSE(app.frame()->close());
    EXPECT_TRUE(app.frame()->isMinimized());
    EXPECT_TRUE(app.frames().paused());
    app.tray().showMainWindow();
    EXPECT_FALSE(app.frames().paused());
    EXPECT_FALSE(calls.contains("exit 0"));
    // The fake's disconnect is finished at once, so quitting needs no event loop here, and the
    // exit hook just notes the code instead of ending the process.
    auto quitting = app.tray().quitApp();
    EXPECT_TRUE(quitting.done());
    EXPECT_EQ(calls.last(), QStringLiteral("exit 0"));
}

}  // namespace
}  // namespace brenlow::shell::frame
