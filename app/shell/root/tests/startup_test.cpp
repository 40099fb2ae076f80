/*
 * Tests the start-up sequence and the glow's rules without building a shell. Recorder supplies all
 * the hooks, notes each step as it runs and gives preset answers, so a table can compare order,
 * outcome and log lines for each ending. A ManualClock drives the cleanup limit to the
 * millisecond. The glow tests check fixed values per status and then run a PulseClock in real
 * time.
 */
#include <gtest/gtest.h>

#include <QTest>

#include "shell/root/glow.hpp"
#include "shell/root/shell_startup.hpp"
#include "shell_fakes.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::shell::root {
namespace {

using foundation::ConnectionStatus;
using foundation::LogLevel;
using foundation::ManualClock;
using foundation::Task;
using shell::testing::Gate;
using shell::testing::logLines;

// Records the steps as they run; each step's answer is the test's.
struct Recorder {
    QStringList calls;
    // Read by the hook at each call, so changing it midway acts as an unmount during the sequence.
    bool mounted = true;
    bool unmountAfterPrivacy = false;
    // Empty means success. With the other defaults, notice accepted and no mandatory update, an
    // untouched Recorder runs through to the account.
    std::expected<void, QString> cleanup;
    // When true, the cleanup waits at cleanupGate until the test opens it.
    bool cleanupHangs = false;
    std::expected<void, QString> tray;
    std::expected<bool, QString> privacy = true;
    std::expected<bool, QString> prompt = false;
    bool withUpdateCheck = true;
    Gate cleanupGate;

    // The hooks capture `this`, so the Recorder must stay in place and outlive the run.
    StartupSteps steps() {
        StartupSteps s;
        s.mounted = [this] { return mounted; };
        s.syncAnimation = [this] { calls << "sync"; };
        // Otherwise the hook stays empty, which is how a missing update check is expressed.
        if (withUpdateCheck)
            s.startUpdateCheck = [this]() -> UpdatePrompt {
                // The check and its prompt are noted separately: the first when the hook is
                // called, the second when the function it returned is called after the notice.
                calls << "update-check";
                return [this] {
                    calls << "update-prompt";
                    return Task<std::expected<bool, QString>>::ready(prompt);
                };
            };
        s.cleanupStaleProxy = [this] { return cleanupStep(this); };
        s.initTray = [this] {
            calls << "tray";
            return tray;
        };
        s.ensurePrivacyNoticeAccepted = [this] {
            calls << "privacy";
            // The answer is still "accepted", so the sequence can stop here only by asking
            // mounted() again after the notice.
            if (unmountAfterPrivacy) mounted = false;
            return Task<std::expected<bool, QString>>::ready(privacy);
        };
        s.initAccount = [this] {
            calls << "account";
            return Task<void>::ready();
        };
        return s;
    }
    // A static coroutine with the Recorder as a parameter: the pointer is kept in the coroutine's
    // frame and stays valid across the wait.
    static Task<std::expected<void, QString>> cleanupStep(Recorder* r) {
        // Noted before the wait, so a hanging cleanup still appears in the list.
        r->calls << "cleanup";
        if (r->cleanupHangs) {
            Task<void> hanging = r->cleanupGate.wait();
            co_await hanging;
        }
        co_return r->cleanup;
    }
};

TEST(ShellStartup, StepsInOrderAndEachWayItEnds) {
    const QStringList all{"sync", "update-check", "cleanup", "tray", "privacy", "update-prompt", "account"};
    struct Case {
        const char* name;
        std::function<void(Recorder&)> arrange;
        // The exact list: a step after the stopping point fails the case just as a missing one
        // does.
        QStringList calls;
        StartupOutcome outcome;
        QStringList errors;    // (tag) text
        QStringList warnings;  // (tag) text
    };
    // A failed cleanup, tray or update prompt is logged and start-up goes on. A declined or failed
    // notice, a mandatory update and an unmount each end it before the account. Tray and notice
    // failures are errors, the other two warnings.
    const Case cases[] = {
        {"all well", [](Recorder&) {}, all, StartupOutcome::accountInitialised, {}, {}},
        {"cleanup fails: start-up goes on",
         [](Recorder& r) { r.cleanup = std::unexpected(QStringLiteral("reg: access denied")); },
         all,
         StartupOutcome::accountInitialised,
         {},
         {"Proxy: stale proxy cleanup failed, going on: reg: access denied"}},
        {"tray fails: the notice still comes",
         [](Recorder& r) { r.tray = std::unexpected(QStringLiteral("no icon")); },
         all,
         StartupOutcome::accountInitialised,
         {"Tray: init failed: no icon"},
         {}},
        {"notice declined",
         [](Recorder& r) { r.privacy = false; },
         {"sync", "update-check", "cleanup", "tray", "privacy"},
         StartupOutcome::privacyDeclined,
         {},
         {}},
        {"notice fails to store",
         [](Recorder& r) { r.privacy = std::unexpected(QStringLiteral("disk full")); },
         {"sync", "update-check", "cleanup", "tray", "privacy"},
         StartupOutcome::privacyFailed,
         {"App: privacy notice failed: disk full"},
         {}},
        {"mandatory update",
         [](Recorder& r) { r.prompt = true; },
         {"sync", "update-check", "cleanup", "tray", "privacy", "update-prompt"},
         StartupOutcome::mandatoryUpdate,
         {},
         {}},
        {"update prompt fails",
         [](Recorder& r) { r.prompt = std::unexpected(QStringLiteral("no dialog")); },
         all,
         StartupOutcome::accountInitialised,
         {},
         {"Update: show update dialog failed: no dialog"}},
        {"no update check", [](Recorder& r) { r.withUpdateCheck = false; },
         {"sync", "cleanup", "tray", "privacy", "account"}, StartupOutcome::accountInitialised, {}, {}},
        {"unmounted before the start", [](Recorder& r) { r.mounted = false; }, {}, StartupOutcome::unmounted, {}, {}},
        {"unmounted during the notice",
         [](Recorder& r) { r.unmountAfterPrivacy = true; },
         {"sync", "update-check", "cleanup", "tray", "privacy"},
         StartupOutcome::unmounted,
         {},
         {}},
    };
    for (const Case& c : cases) {
        ManualClock clock;
        foundation::LogService log{clock, [](const QString&) {}, {}};
        Recorder r;
        c.arrange(r);
        auto run = runShellStartup(r.steps(), clock, log);
        // Every hook answers at once here, so the run must finish inside the call, with no event
        // loop or clock step.
        ASSERT_TRUE(run.done()) << c.name;
        EXPECT_EQ(run.result(), c.outcome) << c.name;
        EXPECT_EQ(r.calls, c.calls) << c.name;
        QStringList errors, warnings;
        // Entries of other levels are passed over, so added info lines do not break the table.
        for (const auto& e : log.snapshot()) {
            const QString line = e.tag + ": " + e.message;
            if (e.level == LogLevel::error) errors << line;
            if (e.level == LogLevel::warn) warnings << line;
        }
        EXPECT_EQ(errors, c.errors) << c.name;
        EXPECT_EQ(warnings, c.warnings) << c.name;
    }
}

TEST(ShellStartup, AStuckCleanupHoldsTheStartUpOnlyUntilItsLimit) {
    ManualClock clock;
    foundation::LogService log{clock, [](const QString&) {}, {}};
    Recorder r;
    r.cleanupHangs = true;
    auto run = runShellStartup(r.steps(), clock, log);
    // The tray is not in the list yet: the sequence waits for the cleanup and does not run on
    // beside it.
    EXPECT_EQ(r.calls, (QStringList{"sync", "update-check", "cleanup"}));
    // 11999 ms still holds the start-up; one more reaches 12000 and releases it.
    clock.advance(kStaleProxyCleanupLimitMs - 1);
    EXPECT_FALSE(run.done());
    clock.advance(1);
    ASSERT_TRUE(run.done());
    EXPECT_EQ(run.result(), StartupOutcome::accountInitialised);
    EXPECT_EQ(logLines(log, LogLevel::warn, "Proxy"), QStringList{"stale proxy cleanup did not finish in 12 s, going on"});
    // The abandoned cleanup resumes after the run has ended, and the account must not be
    // initialised a second time.
    r.cleanupGate.open();  // a late answer changes nothing
    EXPECT_EQ(r.calls.count("account"), 1);
}

TEST(Glow, LevelAmplitudeAndPeriodPerStatus) {
    struct Case {
        ConnectionStatus status;
        double level;
        double amplitude;
        int period;
    };
    const Case cases[] = {
        {ConnectionStatus::disconnected, 0, 0, 12000}, {ConnectionStatus::connecting, 0.1, 0.025, 8000},
        {ConnectionStatus::connected, 0.075, 0, 14000}, {ConnectionStatus::disconnecting, 0.1, 0.025, 8000},
        {ConnectionStatus::error, 0, 0, 12000},
    };
    for (const Case& c : cases) {
        const QString name = foundation::connectionStatusName(c.status);
        EXPECT_DOUBLE_EQ(glowLevelFor(c.status), c.level) << name;
        EXPECT_DOUBLE_EQ(pulseAmplitudeFor(c.status), c.amplitude) << name;
        EXPECT_EQ(pulsePeriodMsFor(c.status), c.period) << name;
    }
    // A quarter of the cycle adds the whole amplitude, 0.1 + 0.025, and three quarters takes it
    // away. Below, 0 - 0.025 is held at 0 and 0.99 + 0.025 = 1.015 at 1.
    EXPECT_DOUBLE_EQ(glowOpacity(0.1, 0.25, 0.025), 0.125);  // the pulse's crest
    EXPECT_DOUBLE_EQ(glowOpacity(0.1, 0.75, 0.025), 0.075);
    EXPECT_DOUBLE_EQ(glowOpacity(0.0, 0.75, 0.025), 0.0);  // clamped
    EXPECT_DOUBLE_EQ(glowOpacity(0.99, 0.25, 0.025), 1.0);
}

TEST(Glow, ThePulseRunsOnlyWhileConnectingOrDisconnecting) {
    PulseClock clock(12000);
    // Constructing the clock does not start it; a sync does.
    EXPECT_FALSE(clock.running());
    syncBackgroundAnimation(clock, ConnectionStatus::connecting);
    EXPECT_TRUE(clock.running());
    EXPECT_EQ(clock.periodMs(), 8000);
    syncBackgroundAnimation(clock, ConnectionStatus::disconnecting);
    EXPECT_TRUE(clock.running());

    // The phase has to leave 0 first. Otherwise the check with tolerance 0.002 below could not
    // tell going on from starting again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock.value() > 0.01; }, 5000));

    // Stopped where it is, and a later start goes on from there.
    syncBackgroundAnimation(clock, ConnectionStatus::connected);
    EXPECT_FALSE(clock.running());
    EXPECT_EQ(clock.periodMs(), 14000);
    const double stoppedAt = clock.value();
    // Real time in which a clock still running would move on.
    QTest::qWait(60);
    EXPECT_DOUBLE_EQ(clock.value(), stoppedAt);
    syncBackgroundAnimation(clock, ConnectionStatus::connecting);
    EXPECT_NEAR(clock.value(), stoppedAt, 0.002);  // the same phase, not 0 again
    // Between two resting states the period still follows the status, from 14000 to 12000.
    syncBackgroundAnimation(clock, ConnectionStatus::connected);
    syncBackgroundAnimation(clock, ConnectionStatus::disconnected);
    EXPECT_FALSE(clock.running());
    EXPECT_EQ(clock.periodMs(), 12000);
}

}  // namespace
}  // namespace brenlow::shell::root
