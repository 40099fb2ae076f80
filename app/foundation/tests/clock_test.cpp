/*
 * Pins down how time and timers behave in two clocks with one timer interface. The manual clock
 * starts at a given wall and monotonic time and moves when a test advances it, so its callbacks
 * run inside `advance`. The system clock's timers fire from Qt's event loop, which its test has to
 * pump.
 */
#include "foundation/clock.hpp"

#include <gtest/gtest.h>

#include "testing/qt_gtest.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <string>

namespace brenlow::foundation {
namespace {

TEST(ManualClock, RunsTimersInDueOrderAtTheirDueTime) {
    ManualClock clock(5'000, 100);
    std::string order;
    std::vector<qint64> seen;
    clock.startTimer(30, [&] {
        order += "c";
        seen.push_back(clock.monotonicMs());
    });
    clock.startTimer(10, [&] {
        order += "a";
        seen.push_back(clock.monotonicMs());
    });
    clock.startTimer(10, [&] {
        order += "b";
        seen.push_back(clock.wallMs());
    });
    // The timers are due at 110, 110 and 130 on the monotonic clock, which starts at 100. Stopping
    // at 129 leaves the last one 1 ms short, and the tie at 110 runs in start order.
    clock.advance(29);
    EXPECT_EQ(order, "ab");
    EXPECT_EQ(seen, (std::vector<qint64>{110, 5'010}));
    EXPECT_EQ(clock.monotonicMs(), 129);
    EXPECT_EQ(clock.wallMs(), 5'029);
    clock.advance(1);
    EXPECT_EQ(order, "abc");
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST(ManualClock, TimerStartedByCallbackRunsInSameAdvanceWhenDue) {
    ManualClock clock;
    int fired = 0;
    clock.startTimer(100, [&] {
        ++fired;
        clock.startTimer(100, [&] { ++fired; });
        clock.startTimer(1'000, [&] { ++fired; });
    });
    // At 100 the outer callback starts timers due at 200 and 1'100. This advance ends at 250, so
    // the first still runs within it and the second stays pending.
    clock.advance(250);
    EXPECT_EQ(fired, 2);
    EXPECT_EQ(clock.pendingTimers(), 1);
}

TEST(ManualClock, CancelledTimerNeverRunsAndHandleReportsState) {
    ManualClock clock;
    bool fired = false;
    auto handle = clock.startTimer(10, [&] { fired = true; });
    EXPECT_TRUE(handle.active());
    handle.cancel();
    EXPECT_FALSE(handle.active());
    clock.advance(100);
    EXPECT_FALSE(fired);
    auto done = clock.startTimer(0, [] {});
    clock.advance(0);
    EXPECT_FALSE(done.active());
    done.cancel();  // after firing: harmless
}

TEST(ManualClock, HandleMayOutliveClock) {
    TimerHandle handle;
    {
        ManualClock clock;
        handle = clock.startTimer(10, [] {});
    }
    handle.cancel();
}

TEST(ManualClock, WallJumpDoesNotMoveMonotonicTime) {
    ManualClock clock(10'000, 0);
    clock.setWallMs(0);
    EXPECT_EQ(clock.monotonicMs(), 0);
    clock.advance(5);
    EXPECT_EQ(clock.wallMs(), 5);
}

TEST(SystemClock, TimerFiresOnEventLoopAndCancelStopsIt) {
    auto& clock = systemClock();
    bool fired = false, cancelledFired = false;
    auto cancelled = clock.startTimer(1, [&] { cancelledFired = true; });
    clock.startTimer(5, [&] { fired = true; });
    cancelled.cancel();
    QElapsedTimer t;
    t.start();
    // The 50 ms cap on the wait lets the loop check its 10 s limit again even when no event
    // arrives.
    while (!fired && t.elapsed() < 10'000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_TRUE(fired);
    EXPECT_FALSE(cancelledFired);
    EXPECT_LE(0, clock.monotonicMs());
}

}  // namespace
}  // namespace brenlow::foundation
