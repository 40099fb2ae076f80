/*
 * Checks coroutine tasks under a clock that the test moves by hand, so timing steps are exact and
 * no real time passes. Small coroutines hold a Tracker while they sleep or wait, and the tests
 * compare the live count and the collected results around each step. Results are written through
 * references, so the locals behind them must outlive the coroutines.
 */
#include "foundation/task.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace brenlow::foundation {
namespace {

// Counts live instances so a test sees frames being freed.
struct Tracker {
    explicit Tracker(int& live) : live_(&live) { ++*live_; }
    Tracker(const Tracker&) = delete;
    ~Tracker() { --*live_; }
    int* live_;
};

Task<int> sleepThenValue(Clock& clock, qint64 ms, int value, int& live) {
    Tracker t(live);
    co_await sleepFor(clock, ms);
    co_return value;
}

// inner is taken by value, so the waiter's frame holds its own Task object while suspended.
// Callers may discard the returned task and the body still runs to its end.
Task<void> record(Task<int> inner, std::vector<int>& out, int& live) {
    Tracker t(live);
    out.push_back(co_await inner);
}

TEST(Task, RunsEagerlyResumesEveryWaiterAndFreesItsFrames) {
    ManualClock clock;
    int live = 0;
    std::vector<int> got;
    {
        auto inner = sleepThenValue(clock, 100, 7, live);
        EXPECT_FALSE(inner.done());
        record(inner, got, live);
        record(inner, got, live);  // a second waiter of the same task
        // One sleeper and two waiters are suspended.
        EXPECT_EQ(live, 3);
        clock.advance(99);
        EXPECT_TRUE(got.empty());
        clock.advance(1);
        EXPECT_TRUE(inner.done());
        EXPECT_EQ(inner.result(), 7);
    }
    EXPECT_EQ(got, (std::vector<int>{7, 7}));
    EXPECT_EQ(live, 0);
    // Awaiting a finished task does not suspend.
    auto ready = Task<int>::ready(3);
    record(ready, got, live);
    EXPECT_EQ(got.back(), 3);
}

TEST(Task, WaitsThatCanNeverEndDestroyTheirFrames) {
    int live = 0;
    std::vector<int> got;
    {
        auto clock = std::make_unique<ManualClock>();
        auto inner = sleepThenValue(*clock, 1000, 1, live);
        record(inner, got, live);
        EXPECT_EQ(live, 2);
        clock.reset();  // the timer is gone: the sleeper and its waiter are destroyed
        EXPECT_EQ(live, 0);
    }
    EXPECT_TRUE(got.empty());

    ManualClock clock;
    TimerHandle handle;
    // State comes in as parameters because the coroutine frame keeps those, while captures would
    // live in the lambda object, which is gone after this statement.
    auto waiter = [](Clock& c, TimerHandle* h, int& live) -> Task<void> {
        Tracker t(live);
        co_await sleepFor(c, 50, h);
    }(clock, &handle, live);
    EXPECT_EQ(live, 1);
    handle.cancel();
    EXPECT_EQ(live, 0);
    EXPECT_FALSE(waiter.done());
}

TEST(Task, TimeoutGivesTheValueOrNothing) {
    ManualClock clock;
    int live = 0;
    // The outer optional tells whether the wait has ended, the inner one whether a value came in
    // time. fast gets 5 at 10 ms; slow stays unset until its limit at 100 ms and then holds an
    // empty inner optional.
    std::optional<std::optional<int>> fast, slow;
    [](Clock& c, int& live, std::optional<std::optional<int>>& out) -> Task<void> {
        out = co_await withTimeout(c, sleepThenValue(c, 10, 5, live), 100);
    }(clock, live, fast);
    [](Clock& c, int& live, std::optional<std::optional<int>>& out) -> Task<void> {
        out = co_await withTimeout(c, sleepThenValue(c, 500, 6, live), 100);
    }(clock, live, slow);
    clock.advance(10);
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(*fast, std::optional<int>(5));
    EXPECT_FALSE(slow.has_value());
    clock.advance(90);
    ASSERT_TRUE(slow.has_value());
    EXPECT_FALSE(slow->has_value());
    // 10 + 90 + 400 reaches 500 ms, when the slow sleep is due.
    clock.advance(400);  // the late value is dropped
    EXPECT_EQ(live, 0);
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST(Task, CallbackAnsweredAtOnceOrLater) {
    std::function<void(QString)> later;
    std::vector<QString> got;
    auto t = [](std::function<void(QString)>& later, std::vector<QString>& got) -> Task<void> {
        got.push_back(co_await Callback<QString>([](auto resolve) { resolve(QStringLiteral("now")); }));
        got.push_back(co_await Callback<QString>([&](auto resolve) { later = resolve; }));
    }(later, got);
    // The first callback answers before its starter returns, so the coroutine is already waiting
    // on the second one here.
    EXPECT_EQ(got.size(), 1u);
    later(QStringLiteral("late"));
    later(QStringLiteral("again"));  // only the first answer counts
    EXPECT_EQ(got, (std::vector<QString>{QStringLiteral("now"), QStringLiteral("late")}));
    EXPECT_TRUE(t.done());
}

}  // namespace
}  // namespace brenlow::foundation
