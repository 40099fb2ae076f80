/*
 * Drives ElevationController through its dialog, the confirmed relaunch and the resume at startup,
 * with commands answered by script and launches only recorded. The controller acts on the app
 * through hooks, and those that do something write to events_, so a single list shows the order of
 * the steps. A confirmed elevation stores its flags, stops the core, launches the elevated
 * program, and exits after a short wait. Those waits run on clock_, which stands still until a
 * test advances it, so tests can check the state just before and just after a limit.
 */
#include "connection/elevation_controller.hpp"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <gtest/gtest.h>

#include "testing/qt_gtest.hpp"
#include "testing/scripted_command_runner.hpp"

namespace brenlow::connection {
namespace {

using Runner = test_support::ScriptedCommandRunner;

// One recorded launch request; elevated tells which of the two launcher calls made it.
struct Launch {
    std::filesystem::path program;
    std::vector<std::string> args;
    bool elevated = false;
};

class RecordingLauncher final : public platform::ProcessLauncher {
  public:
    tessel::Status launch_detached(const std::filesystem::path& p, const std::vector<std::string>& a,
                                   const std::filesystem::path&) override {
        launches.push_back({p, a, false});
        return {};
    }
    tessel::Status launch_elevated(const std::filesystem::path& p, const std::vector<std::string>& a,
                                   const std::filesystem::path&) override {
        // The attempt is recorded before the failure is returned, so a refused launch still counts
        // in launches.
        launches.push_back({p, a, true});
        if (fail) return tessel::fail(tessel::ErrorKind::NotFound, "pkexec not found");
        return {};
    }
    std::vector<Launch> launches;
    bool fail = false;
};

class ElevationTest : public ::testing::Test {
  protected:
    ElevationTest() {
        // Raises the shared pool to at least 8 threads and never lowers it, so commands running on
        // the pool have room even on a machine with few cores.
        QThreadPool::globalInstance()->setMaxThreadCount(
            std::max(8, QThreadPool::globalInstance()->maxThreadCount()));
    }
    ~ElevationTest() override {
        // The order matters: waitForDone has no time limit, so the runner is released first. The
        // events posted by finished work are then handled here, while the members they may refer
        // to still exist.
        runner_.release();
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
    }

    void elevated(bool yes) {
        runner_.on(
            "cmd", {"/c", "net", "session"},
            yes ? Runner::reply(0, "There are no entries in the list.\r\n\r\n")
                : Runner::reply(2, "", "System error 5 has occurred.\r\n\r\nAccess is denied.\r\n\r\n"));
    }
    // The lambdas capture the fixture, so a controller built with these hooks must not outlive it.
    ElevationController::Hooks hooks() {
        ElevationController::Hooks h;
        h.hasNavigatorContext = [this] { return navigator_; };
        h.switchToSystemProxy = [this] { events_.push_back("engine proxy"); };
        h.connect = [this] { events_.push_back("connect"); };
        // "stop core" is noted at the call itself and "core stopped" only after stopMs_ on the
        // manual clock, which lets a test look at the state in between.
        h.stopCore = [this]() -> foundation::Task<void> {
            events_.push_back("stop core");
            // The coroutine lambda takes its data as parameters because those are copied into the
            // coroutine's frame. Captures would live in the temporary lambda object, which is gone
            // by the time the sleep ends.
            return [](foundation::Clock* clock, qint64 ms,
                      std::vector<std::string>* events) -> foundation::Task<void> {
                auto pause = foundation::sleepFor(*clock, ms);
                co_await pause;
                events->push_back("core stopped");
            }(&clock_, stopMs_, &events_);
        };
        h.exitApp = [this](int code) { events_.push_back("exit " + std::to_string(code)); };
        return h;
    }
    // Moves real and manual time together: qWait lets the event loop deliver results from other
    // threads, and advance fires the timers on clock_. It gives up after 100 rounds, about 0.5 s
    // real and 10 s manual time, without reporting it, so callers check done() themselves.
    void runUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 100 && !done(); ++i) {
            QTest::qWait(5);
            clock_.advance(100);
        }
    }

    // Declared before prefs_, whose path is built from it.
    QTemporaryDir dir_;
    foundation::PreferenceStore prefs_{dir_.filePath(QStringLiteral("prefs.json"))};
    Runner runner_;
    RecordingLauncher launcher_;
    foundation::ManualClock clock_;
    foundation::LogService log_{clock_, [](const QString&) {}, {}};
    bool navigator_ = true;
    qint64 stopMs_ = 10;
    std::vector<std::string> events_;
    // Stays the last member: it holds on to the ones above and calls hooks(), so they must be
    // built before it and destroyed after it.
    ElevationController controller_{
        prefs_, runner_, launcher_, clock_, log_, {"/opt/brenlow/brenlow", {}, "/opt/brenlow"}, hooks()};
};

TEST_F(ElevationTest, TheDialogShowsOnceAndOnlyWhereItCan) {
    int shown = 0, closes = 0;
    QObject::connect(&controller_, &ElevationController::adminDialogRequested, [&] { ++shown; });
    QObject::connect(&controller_, &ElevationController::adminDialogCloseRequested, [&] { ++closes; });
    // Without a navigator the request is dropped and does not count as an open dialog; otherwise
    // the next request would show nothing.
    navigator_ = false;
    controller_.requestElevation();
    EXPECT_EQ(shown, 0);
    navigator_ = true;
    controller_.requestElevation();
    controller_.requestElevation();  // a second ElevationRequired while it is open
    EXPECT_EQ(shown, 1);
    EXPECT_TRUE(controller_.adminDialogOpen());
    controller_.adminDialogClosed();  // closed by the screens
    EXPECT_FALSE(controller_.adminDialogOpen());
    controller_.requestElevation();
    EXPECT_EQ(shown, 2);

    // "Use System Proxy": closes, switches the engine, connects; nothing stored, nothing relaunched.
    controller_.useSystemProxyInstead();
    // Exactly one close request by now: the earlier adminDialogClosed only reported a close the
    // screens had already made, so it must not ask for another.
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(controller_.adminDialogOpen());
    EXPECT_EQ(events_, (std::vector<std::string>{"engine proxy", "connect"}));
    EXPECT_FALSE(prefs_.contains(kAutoElevateKey));
    EXPECT_TRUE(launcher_.launches.empty());

    const auto en = adminRequiredTexts({false});
    EXPECT_EQ(en.title, "Administrator Required");
    EXPECT_EQ(en.secondLine, "Click \"Confirm\" to restart the app with elevated permissions.");
    EXPECT_EQ(en.confirm, "Confirm");
    const auto zh = adminRequiredTexts({true});
    EXPECT_EQ(zh.firstLine, QStringLiteral("TUN 模式需要管理员权限来创建虚拟网卡。"));
    EXPECT_EQ(zh.useSystemProxy, QStringLiteral("使用系统代理"));
    EXPECT_EQ(zh.confirm, QStringLiteral("确认提权"));
}

TEST_F(ElevationTest, ConfirmStoresBothFlagsStopsTesselAndRelaunches) {
    controller_.requestElevation();
    // Runs on the spot as far as the wait for the core to stop, so the flags and "stop core" can
    // be checked before the clock moves.
    auto confirming = controller_.confirmElevation();
    EXPECT_FALSE(controller_.adminDialogOpen());
    EXPECT_EQ(prefs_.getBool(kAutoElevateKey), true);
    EXPECT_EQ(prefs_.getBool(kElevatePendingKey), true);
    // tessel is stopped before anything is started.
    EXPECT_EQ(events_, (std::vector<std::string>{"stop core"}));
    EXPECT_TRUE(launcher_.launches.empty());
    clock_.advance(10);
    // An assertion that ends the test here, since the next lines index the first launch.
    ASSERT_EQ(launcher_.launches.size(), 1u);
    EXPECT_TRUE(launcher_.launches[0].elevated);
    EXPECT_EQ(launcher_.launches[0].program, "/opt/brenlow/brenlow");
    EXPECT_TRUE(launcher_.launches[0].args.empty());
    // The exit comes 100 ms after the launch: at 99 ms the last event is still the core's stop,
    // and one more millisecond brings "exit 0".
    clock_.advance(99);
    EXPECT_EQ(events_.back(), "core stopped");
    clock_.advance(1);
    EXPECT_EQ(events_.back(), "exit 0");
    EXPECT_TRUE(confirming.done());
}

TEST_F(ElevationTest, ARelaunchGoesOnWhenTesselDoesNotStopOrTheLaunchFails) {
    // A stop of 60 s outlasts kStopCoreLimitMs, so the relaunch has to go on by the limit and not
    // by the core's answer.
    stopMs_ = 60000;
    launcher_.fail = true;
    auto relaunching = controller_.relaunchElevated();
    clock_.advance(ElevationController::kStopCoreLimitMs - 1);
    EXPECT_TRUE(launcher_.launches.empty());
    clock_.advance(1);
    EXPECT_EQ(launcher_.launches.size(), 1u);
    // The launch failed, yet the same 100 ms wait and the exit follow.
    clock_.advance(100);
    EXPECT_EQ(events_.back(), "exit 0");
    EXPECT_TRUE(relaunching.done());
}

TEST_F(ElevationTest, AStoreThatFailsStopsTheConfirm) {
    // No folder can be created under /proc, so writing the preferences fails whatever rights the
    // test runs with.
    foundation::PreferenceStore unwritable(QStringLiteral("/proc/brenlow-prefs/prefs.json"));
    ElevationController c(unwritable, runner_, launcher_, clock_, log_, {"/opt/brenlow/brenlow", {}, {}},
                          hooks());
    auto confirming = c.confirmElevation();
    // Ten seconds is time enough for a delayed stop, launch or exit to show up; none may, because
    // the flags have to be stored first.
    clock_.advance(10000);
    EXPECT_TRUE(confirming.done());
    EXPECT_TRUE(launcher_.launches.empty());
    EXPECT_TRUE(events_.empty());
}

// Resuming always clears a set pending flag unless it starts a new relaunch, and automatic
// elevation survives only if the app is elevated or is about to try again.
TEST_F(ElevationTest, StartUpFollowsThePendingAndAutomaticFlags) {
    struct Case {
        std::optional<bool> pending, autoElevate;
        bool elevatedNow;
        std::optional<bool> wantPending, wantAuto;
        bool relaunch;
    };
    // Take the last row: nothing pending, automatic on, not elevated, so pending becomes true and
    // one launch is made. If that relaunch arrives elevated, the third row applies and pending is
    // cleared; if it does not, the fifth row turns both flags off, which prevents an endless chain
    // of relaunches.
    const Case cases[] = {
        {std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, false},
        {false, false, false, false, false, false},
        {true, true, true, false, true, false},  // the relaunch arrived
        {true, false, true, false, false, false},
        {true, true, false, false, false, false},  // refused: no more automatic tries
        {false, true, true, false, true, false},
        {false, true, false, true, true, true},  // relaunch at start
    };
    for (const auto& c : cases) {
        QTemporaryDir d;
        foundation::PreferenceStore prefs(d.filePath(QStringLiteral("prefs.json")));
        // An empty optional leaves the key unset, and the first row expects it to be still unset
        // afterwards, not stored as false.
        if (c.pending) prefs.setBool(kElevatePendingKey, *c.pending);
        if (c.autoElevate) prefs.setBool(kAutoElevateKey, *c.autoElevate);
        Runner runner;
        runner.on("cmd", {"/c", "net", "session"}, Runner::reply(c.elevatedNow ? 0 : 2, ""));
        RecordingLauncher launcher;
        ElevationController ctl(prefs, runner, launcher, clock_, log_, {"/opt/brenlow/brenlow", {}, {}},
                                hooks());
        auto resuming = ctl.resumeElevationAtStartup();
        // For the relaunch row this also carries the manual clock past the core's stop and the
        // wait before the exit.
        runUntil([&] { return resuming.done(); });
        EXPECT_TRUE(resuming.done());
        EXPECT_EQ(prefs.getBool(kElevatePendingKey), c.wantPending);
        EXPECT_EQ(prefs.getBool(kAutoElevateKey), c.wantAuto);
        EXPECT_EQ(launcher.launches.size(), c.relaunch ? 1u : 0u);
        // Asked only when a flag is set.
        EXPECT_EQ(runner.calls().empty(), !c.pending.value_or(false) && !c.autoElevate.value_or(false));
    }
}

// Only exit code 0 counts as elevated; a timeout or a command that cannot run is answered with
// false, not passed on as an error.
TEST_F(ElevationTest, ElevatedMeansNetSessionSucceeds) {
    struct Case {
        Runner::Answer answer;
        bool want;
    };
    const Case cases[] = {
        {Runner::reply(0, "There are no entries in the list.\r\n"), true},
        {Runner::reply(2, "", "System error 5 has occurred.\r\n\r\nAccess is denied.\r\n"), false},
        {Runner::timeout(), false},
        {Runner::failure("cmd missing"), false},
    };
    for (const auto& c : cases) {
        runner_.on("cmd", {"/c", "net", "session"}, c.answer, 1);
        auto asking = isElevated(runner_, clock_);
        runUntil([&] { return asking.done(); });
        // Stops the test if the task is unfinished, so that result() is not read without a result.
        ASSERT_TRUE(asking.done());
        EXPECT_EQ(asking.result(), c.want);
    }
    // Checks the limit given to the last command, 3000 ms, so that a hanging command cannot hold
    // up the answer for long.
    EXPECT_EQ(runner_.calls().back().limit.count(), 3000);
}

}  // namespace
}  // namespace brenlow::connection
