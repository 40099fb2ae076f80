/*
 * Runs the coroutine primitives on live worker threads and checks how they wait, wake, cancel and
 * clean up. In most tests the test thread spawns coroutines that work on its locals by reference,
 * steers them from outside, and then uses block_on to join them or to read a result. Those locals
 * must outlive the coroutines, and what several tasks write is atomic or under a mutex. Sleeps on
 * the test thread give a task time to reach its suspension, while limits such as 1s or 2s only
 * bound a wait that should end sooner.
 */
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/event.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rwlock.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "runtime/watch.hpp"

using namespace std::chrono_literals;
using namespace tessel::runtime;
namespace asio = boost::asio;

namespace {

struct RuntimeFixture : ::testing::Test {
    // Four workers let the tasks of one test run in parallel. GoogleTest builds a new fixture per
    // test, so no runtime is shared between tests.
    Runtime rt{4};
};

TEST_F(RuntimeFixture, EventWakesEveryWaiterAndLaterWaitsPassAtOnce) {
    Event ev;
    std::atomic<int> woke{0};
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 8; ++i)
        tasks.push_back(spawn_task(rt.executor(), [&]() -> asio::awaitable<void> {
            co_await ev.wait();
            ++woke;
        }));
    // Gives the tasks time to park in wait(). One that starts only after set() still passes,
    // because the event stays set, so a slow machine does not fail the test.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(woke.load(), 0);
    ev.set();
    rt.block_on([&]() -> asio::awaitable<void> {
        for (auto& t : tasks) co_await t.join();
        // Begins after set(), so it would block here if set() released only the waiters present at
        // that moment.
        co_await ev.wait();
    });
    EXPECT_EQ(woke.load(), 8);
}

TEST_F(RuntimeFixture, TimeoutCancelsAWaitAndLeavesNoWaiterBehind) {
    Event ev;
    // Nothing sets the event, so the 30ms limit cancels the wait and the void form of with_timeout
    // answers false.
    auto r = rt.block_on(with_timeout(ev.wait(), 30ms));
    EXPECT_FALSE(r);
    ev.set();  // must not touch the cancelled waiter
    auto r2 = rt.block_on(with_timeout(ev.wait(), 1s));
    EXPECT_TRUE(r2);
}

TEST_F(RuntimeFixture, TimeoutGivesTheValueWhenInTime) {
    auto r = rt.block_on(with_timeout(
        []() -> asio::awaitable<int> {
            co_await sleep_for(5ms);
            co_return 7;
        }(),
        1s));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 7);
}

TEST_F(RuntimeFixture, TimeoutPassesTheCallersCancellationOnAndAnswersAFailureWhenTheLimitPasses) {
    Event ev;
    std::optional<bool> in_time;
    const auto t0 = std::chrono::steady_clock::now();
    rt.block_on([&]() -> asio::awaitable<void> {
        // Kept as a named closure because the coroutine reaches its captures through it while it
        // is suspended. in_time starts empty, so a later false shows that with_timeout returned
        // normally and did not throw.
        auto limited = [&]() -> asio::awaitable<void> { in_time = co_await with_timeout(ev.wait(), 10s); };
        // The sleep wins after 20ms and first_of cancels the other side. with_timeout forwards
        // that to ev.wait() and answers false, although its own 10s limit has not passed.
        co_await first_of(limited(), sleep_for(20ms));
    });
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the caller's cancellation did not reach the wait";
    EXPECT_EQ(in_time, std::optional<bool>(false));
    ev.set();  // the cancelled waiter is gone

    const auto t1 = std::chrono::steady_clock::now();
    // The operation throws after 1ms. with_timeout swallows the exception and waits out the rest
    // of its 60ms timer before it answers false, so a caller that retries keeps its pace.
    const bool failed_in_time = rt.block_on(with_timeout(
        []() -> asio::awaitable<void> {
            co_await sleep_for(1ms);
            throw std::runtime_error("refused");
        }(),
        60ms));
    EXPECT_FALSE(failed_in_time);
    // 55ms leaves a little slack below the 60ms limit, yet lies far above the 1ms at which the
    // operation failed.
    EXPECT_GE(std::chrono::steady_clock::now() - t1, 55ms);
}

TEST_F(RuntimeFixture, SemaphoreCountsPermitsAndServesInOrder) {
    AsyncSemaphore sem(2);
    auto a = sem.try_acquire();
    auto b = sem.try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(sem.available(), 0u);
    EXPECT_FALSE(sem.try_acquire());

    // Guards order, which tasks on different workers append to.
    std::mutex m;
    std::vector<int> order;
    std::vector<Task<void>> tasks;
    // Each pass ends only when the new task is counted as waiting. Without that, the workers could
    // queue the three tasks in any order and the expected 0, 1, 2 would mean nothing.
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(spawn_task(rt.executor(), [&, i]() -> asio::awaitable<void> {
            // The permit stays with p across the sleep and returns when the coroutine ends, which
            // lets the next waiter in.
            auto p = co_await sem.acquire();
            {
                std::lock_guard lock(m);
                order.push_back(i);
            }
            co_await sleep_for(2ms);
        }));
        while (sem.waiting() < static_cast<std::size_t>(i + 1)) std::this_thread::sleep_for(1ms);
    }
    a->release();  // one permit in play: the waiters must run one after another, in order
    rt.block_on([&]() -> asio::awaitable<void> {
        for (auto& t : tasks) co_await t.join();
    });
    // Held until now so that a second permit could not let two waiters run side by side.
    b->release();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(sem.available(), 2u);
}

TEST_F(RuntimeFixture, CancelledSemaphoreWaiterDoesNotSwallowAPermit) {
    AsyncSemaphore sem(1);
    auto held = sem.try_acquire();
    auto r = rt.block_on(with_timeout(sem.acquire(), 20ms));
    EXPECT_FALSE(r);
    held->release();
    // A cancelled waiter still in the queue would have taken the released permit, leaving 0 here.
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_EQ(sem.waiting(), 0u);
}

TEST_F(RuntimeFixture, RwLockExcludesWritersAndDoesNotStarveThem) {
    AsyncRwLock lock;
    // Counts the readers inside, shifted by -1000 while a writer is inside. An entering writer
    // expects 0: a reader would show as 1 or more, another writer as -1000. An entering reader
    // expects an old value of at least 0. With 32 reading tasks the sum stays negative for as long
    // as a writer holds the lock.
    std::atomic<int> readers{0};
    std::atomic<bool> overlap{false};
    std::atomic<int> writes{0};
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 40; ++i) {
        bool writer = i % 5 == 0;
        tasks.push_back(spawn_task(rt.executor(), [&, writer]() -> asio::awaitable<void> {
            for (int k = 0; k < 20; ++k) {
                if (writer) {
                    auto g = co_await lock.write();
                    if (readers.load() != 0) overlap = true;
                    readers -= 1000;
                    // Suspends with the lock held, so that other tasks get a worker and try to
                    // enter meanwhile.
                    co_await sleep_for(100us);
                    readers += 1000;
                    ++writes;
                } else {
                    auto g = co_await lock.read();
                    if (readers.fetch_add(1) < 0) overlap = true;
                    co_await sleep_for(50us);
                    readers.fetch_sub(1);
                }
            }
        }));
    }
    rt.block_on([&]() -> asio::awaitable<void> {
        for (auto& t : tasks) co_await t.join();
    });
    EXPECT_FALSE(overlap.load());
    // The writers are i = 0, 5, ... 35, eight tasks of 20 rounds each, so 160 writes.
    EXPECT_EQ(writes.load(), 8 * 20);
}

TEST_F(RuntimeFixture, RwLockTryReadFailsWhileAWriterHoldsOrWaits) {
    AsyncRwLock lock;
    rt.block_on([&]() -> asio::awaitable<void> {
        auto first = lock.try_read();
        EXPECT_TRUE(first.has_value());
        // This second guard is a temporary and is gone at the end of the statement, leaving first
        // as the only reader.
        EXPECT_TRUE(lock.try_read().has_value());  // readers share
        // A writer queued behind the reader makes later readers wait, try_read included.
        auto writer = spawn_task(rt.executor(), [&]() -> asio::awaitable<void> { auto g = co_await lock.write(); });
        while (lock.try_read()) co_await sleep_for(1ms);
        // Must come before the join: the writer waits for this guard, so joining first would never
        // finish.
        first.reset();
        co_await writer.join();
        auto held = co_await lock.write();
        EXPECT_FALSE(lock.try_read().has_value());
        held.unlock();
        EXPECT_TRUE(lock.try_read().has_value());
    });
}

TEST_F(RuntimeFixture, AbortEndsATaskAtItsNextSuspension) {
    std::atomic<bool> reached_end{false};
    auto t = spawn_task(rt.executor(), [&]() -> asio::awaitable<int> {
        co_await sleep_for(10s);
        reached_end = true;
        co_return 1;
    });
    std::this_thread::sleep_for(10ms);
    t.abort();
    // 2s is well below the task's 10s sleep, so a join in time means the abort cut the sleep
    // short. The outer optional comes from with_timeout, the inner one from join.
    auto r = rt.block_on(with_timeout(t.join(), 2s));
    ASSERT_TRUE(r.has_value());  // join finished in time
    EXPECT_FALSE(r->has_value());  // without a value
    EXPECT_TRUE(t.failed());
    EXPECT_FALSE(reached_end.load());
}

TEST_F(RuntimeFixture, BlockingCallRunsToItsEndWhenTheWaitIsAbandoned) {
    std::atomic<bool> finished{false};
    auto r = rt.block_on(with_timeout(spawn_blocking([&] {
                                          std::this_thread::sleep_for(100ms);
                                          finished = true;
                                          return 5;
                                      }),
                                      10ms));
    EXPECT_FALSE(r);
    // Polls for up to 500ms (100 times 5ms). It also keeps finished alive for the pool thread,
    // which writes to it through a reference after the wait was given up at 10ms.
    for (int i = 0; i < 100 && !finished; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(rt.block_on(spawn_blocking([] { return 9; })), 9);
}

TEST_F(RuntimeFixture, OneShotGivesTheValueOrNothingWhenTheSenderIsDropped) {
    auto [tx, rx] = OneShot<int>::make();
    // The sending thread is joined before recv() starts, so the value has to be kept until someone
    // asks for it.
    std::thread([tx = std::move(tx)]() mutable { tx.send(42); }).join();
    EXPECT_EQ(rt.block_on(rx.recv()), std::optional<int>(42));

    // The sender is moved into a scope that ends at once, so it is destroyed without sending. The
    // receiver must then get nullopt and not wait forever.
    auto [tx2, rx2] = OneShot<int>::make();
    { auto gone = std::move(tx2); }
    EXPECT_EQ(rt.block_on(rx2.recv()), std::nullopt);
}

TEST_F(RuntimeFixture, WatchCellWakesOnChange) {
    WatchCell<int> cell(1);
    // Read before the task starts: a task that first runs after the set must still see it.
    const auto before = cell.version();
    auto t = spawn_task(rt.executor(), [&cell, before]() -> asio::awaitable<int> {
        auto [v, ver] = co_await cell.wait_past(before);
        co_return v;
    });
    std::this_thread::sleep_for(10ms);
    cell.set(5);
    auto r = rt.block_on(t.join());
    EXPECT_EQ(r, std::optional<int>(5));
}

}  // namespace

namespace {

// Owns a reference, so the use count of the shared int tells how many copies of the callable are
// still alive.
struct HoldsRef {
    std::shared_ptr<int> ref;
    void operator()() const { std::this_thread::sleep_for(30ms); }
};

asio::awaitable<void> blocking_with_named_argument(std::shared_ptr<int> ref) {
    HoldsRef call{std::move(ref)};
    co_await spawn_blocking(std::move(call));
}

TEST_F(RuntimeFixture, AbandonedBlockingCallReleasesItsArgumentOnce) {
    auto ref = std::make_shared<int>(1);
    for (int i = 0; i < 3; ++i) {
        // The 1ms limit passes while the call sleeps for 30ms, so each round leaves one running
        // call behind that still owns its argument.
        auto r = rt.block_on([ref]() { return with_timeout(blocking_with_named_argument(ref), 1ms); });
        EXPECT_FALSE(r);
    }
    std::this_thread::sleep_for(150ms);  // the abandoned calls end and drop their copies
    // Only the test's own reference is left. A higher count means a copy was never destroyed, a
    // lower one that a reference was released twice.
    EXPECT_EQ(ref.use_count(), 1);
}

}  // namespace

namespace {

// A blocking call finishes on a pool thread while the runtime that waited for it is torn down
// right after the wait: nothing of the runtime may be touched by the pool thread afterwards.
TEST(RuntimeTeardown, RuntimeDiesRightAfterABlockingCallCompletes) {
    // Repeated because the overlap between the pool thread finishing and the runtime being
    // destroyed depends on timing. The runtime lives inside the loop body, so each round tears one
    // down.
    for (int i = 0; i < 300; ++i) {
        Runtime rt(2);
        EXPECT_EQ(rt.block_on(spawn_blocking([i] { return i; })), i);
    }
}

}  // namespace

namespace {

// Work arriving on a worker spreads over all of them; a context no runtime runs keeps its work.
TEST(RuntimeWorkers, NewWorkGoesToEachWorkerInTurn) {
    Runtime rt(3);
    std::set<asio::io_context*> seen;
    // Six calls go round the three workers twice, and the set keeps each context once.
    for (int i = 0; i < 6; ++i) seen.insert(&next_worker_context(rt.io()));
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen.contains(&rt.io()));

    asio::io_context bare;
    EXPECT_EQ(&next_worker_context(bare), &bare);

    // Each worker runs the work handed to it.
    std::atomic<int> ran{0};
    for (auto* ctx : seen) asio::post(*ctx, [&] { ++ran; });
    // Waits up to 1s (200 times 5ms) for the three handlers, which increment ran by reference.
    for (int i = 0; i < 200 && ran < 3; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ran.load(), 3);
}

}  // namespace
