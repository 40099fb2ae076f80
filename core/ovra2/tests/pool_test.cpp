// The stream pool of one node: dials from the queue and fresh, refills and their back-off,
// expiry, the idle shrink, closing, the registry, and that a stream the node has closed is never
// handed to a dial.

#include "ovra2/tcp.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "ovra2/tls_config.hpp"
#include "runtime/timeout.hpp"
#include "scripted_node.hpp"
#include "support.hpp"

namespace tessel::ovra2 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ovra2_test::eventually;
using ovra2_test::node_script;
using ovra2_test::NodeClose;
using ovra2_test::NodeScript;
using ovra2_test::ScriptedNode;

SharedOvra2Config shared_config(const std::string& server, CarrierKind kind, std::uint64_t pool_size) {
    auto c = ovra2_test::test_config(server, kind);
    c.pool_size = pool_size;
    return std::make_shared<const Ovra2ClientConfig>(std::move(c));
}

// A dial with initial bytes; the node echoes them first. Gives the echo or the error text.
asio::awaitable<std::string> dial_echo(SharedOvra2Pool pool, std::string initial) {
    std::vector<std::uint8_t> bytes(initial.begin(), initial.end());
    auto stream = co_await ovra2_dial(pool, "example.test", 80, bytes);
    if (!stream) co_return "error: " + stream.error().text;
    // Nothing is written after the dial, so the echo can only come from the initial bytes. Getting
    // them back shows that the first flight reached the node.
    std::vector<std::uint8_t> back(initial.size());
    auto got = co_await read_exact_carrier(*stream, back);
    if (!got) co_return "error: " + got.error().text;
    co_return std::string(back.begin(), back.end());
}

// An opener the test steers: fail with a kind, or hang until the pool is gone.
struct FakeOpener {
    std::atomic<int> opens{0};
    std::atomic<bool> hang{false};
    // Not atomic, unlike the two above, so it has to be set before a pool can call the opener.
    ErrorKind kind = ErrorKind::TimedOut;
    std::mutex mu;
    std::set<std::thread::id> threads;  // where the opens ran
};

// The pointer is taken by value, so a hanging open keeps the FakeOpener alive even after the test
// has let go of it.
asio::awaitable<Result<ReadyStream>> fake_open(std::shared_ptr<FakeOpener> f) {
    {
        // The block ends the lock before the co_await below. A mutex must be released by the
        // thread that locked it, and a coroutine may resume on another one.
        std::lock_guard lock(f->mu);
        f->threads.insert(std::this_thread::get_id());
    }
    // Raised after the thread has been noted, so a test that sees opens == 8 finds all eight
    // threads entered in the set.
    f->opens.fetch_add(1);
    // An hour outlasts any test, so the open simply stays pending.
    if (f->hang) co_await runtime::sleep_for(1h);
    co_return fail(f->kind, "scripted failure");
}

// A plain lambda that hands its pointer to the coroutine as an argument. Were the lambda itself
// the coroutine, the captures would live in the ReadyOpener and could be gone before the open
// ends.
ReadyOpener opener_of(std::shared_ptr<FakeOpener> f) {
    return [f](const SharedOvra2Config&) { return fake_open(f); };
}

asio::awaitable<std::optional<Result<ReadyStream>>> open_one(SharedOvra2Config config) {
    auto r = co_await open_ready_stream(config, 5s, false, entry_race_state());
    co_return std::optional<Result<ReadyStream>>(std::move(r));
}

class Pool : public ::testing::Test {
  protected:
    std::string dial(const SharedOvra2Pool& pool, std::string initial = "GET / HTTP/1.1\r\n\r\n") {
        return rt_.block_on(dial_echo(pool, std::move(initial)));
    }
    // One ready stream to the node, for feeding push_ready by hand.
    Result<ReadyStream> ready_stream(const SharedOvra2Config& config) {
        // Opens through the real opener, whatever opener a pool was given, so tests can feed real
        // streams to a pool whose own refills are scripted to fail.
        auto r = rt_.block_on(open_one(config));
        return std::move(*r);
    }
    // Stands in for waiting: age(pool, 45s) makes the pool look last used 45 s ago. The lock is
    // needed because dials and the maintenance task may use the field meanwhile.
    static void age(Ovra2Pool& pool, Clock::duration by) {
        std::lock_guard lock(pool.last_used_mu);
        pool.last_used = Clock::now() - by;
    }

    // Outlives the node and the pools, which are locals of the test body.
    // RefillOpensRunOnEveryWorkerNotOnlyThePoolsOwn relies on there being two workers.
    runtime::Runtime rt_{2};
};

TEST_F(Pool, ClosedPoolFailsDialsAndCountsNothing) {
    ScriptedNode node(node_script());
    auto pool = new_ovra2_pool(rt_.executor(), shared_config(node.address(), CarrierKind::Native, 16));
    close_ovra2_pool(*pool);
    EXPECT_EQ(dial(pool), "error: ovra2 pool closed");
    EXPECT_EQ(pool->hits + pool->misses + pool->stale + pool->dial_errors, 0u);
    EXPECT_FALSE(pool->maintenance_started);
    // Building a pool opens no connection by itself, and the refused dial must not start the
    // maintenance task that would.
    EXPECT_EQ(node.accepted(), 0u);
}

TEST_F(Pool, FirstDialFillsThePoolAndTheNextTakesFromIt) {
    ScriptedNode node(node_script());
    auto pool = new_ovra2_pool(rt_.executor(), shared_config(node.address(), CarrierKind::Native, 4));
    EXPECT_EQ(pool->target.load(), 4u);
    EXPECT_EQ(dial(pool, "first"), "first");
    // Almost always a miss; a dial held off its CPU long enough may find a stream the refill it
    // started has opened meanwhile, which is as good.
    const auto first_hits = pool->hits.load(), first_misses = pool->misses.load();
    EXPECT_EQ(first_hits + first_misses, 1u);
    EXPECT_TRUE(pool->maintenance_started);
    // Waiting for pending to reach 0 as well matters for the count below, since an open still
    // under way could add a connection later.
    ASSERT_TRUE(eventually([&] { return pool->ready_count() == 4 && pool->pending == 0; }));
    // The refill of 4 and at most one single open beside it, besides the dial's own stream.
    EXPECT_LE(node.accepted(), 1u + 4u + 1u);

    EXPECT_EQ(dial(pool, "second"), "second");
    EXPECT_EQ(pool->hits.load(), first_hits + 1);
    EXPECT_EQ(pool->misses.load(), first_misses);
    const auto seen = node.observed();
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const auto& o) {
        return o.target_host == "example.test" && o.target_port == 80 &&
               std::string(o.initial.begin(), o.initial.end()) == "second";
    }));
    close_ovra2_pool(*pool);
    EXPECT_EQ(pool->ready_count(), 0u);
}

TEST_F(Pool, StreamsTheNodeClosedAreNotHandedOut) {
    struct Case {
        CarrierKind kind;
        NodeClose how;
    };
    for (const auto& c :
         {Case{CarrierKind::Native, NodeClose::Fin}, Case{CarrierKind::Native, NodeClose::Reset},
          Case{CarrierKind::CarrierTls, NodeClose::Fin}, Case{CarrierKind::CarrierTls, NodeClose::Graceful},
          Case{CarrierKind::HoneyPotWss, NodeClose::Fin},
          Case{CarrierKind::HoneyPotWss, NodeClose::Graceful}}) {
        SCOPED_TRACE(std::string(carrier_kind_name(c.kind)) + " close " +
                     std::to_string(static_cast<int>(c.how)));
        ScriptedNode node(node_script(c.kind));
        auto pool = new_ovra2_pool(rt_.executor(), shared_config(node.address(), c.kind, 2));
        ensure_maintenance_task(pool);
        // Both sides must be ready. The node can close only streams it is already waiting on, and
        // the client's count alone does not show that.
        ASSERT_TRUE(eventually([&] { return pool->ready_count() == 2 && node.waiting() == 2; }));

        // The node ends its idle connections; the dial right after must not lose its first flight
        // on one of them.
        node.close_waiting(c.how);
        // A TLS close notification goes out once the node's serving side has stopped waiting,
        // which a loaded machine may run late; a WebSocket close frame is written at once.
        if (!(c.how == NodeClose::Graceful && c.kind == CarrierKind::HoneyPotWss)) {
            ASSERT_TRUE(eventually([&] { return node.waiting() == 0; }));
        }
        // An empty waiting list speaks for the node's side only; the pause lets the closes arrive
        // at the client's sockets.
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(dial(pool, "first flight"), "first flight");
        EXPECT_GE(pool->stale.load(), 2u);
        close_ovra2_pool(*pool);
    }
}

TEST_F(Pool, TargetTheHelloCannotCarryCostsNoStream) {
    ScriptedNode node(node_script());
    auto pool = new_ovra2_pool(rt_.executor(), shared_config(node.address(), CarrierKind::Native, 1));
    ensure_maintenance_task(pool);
    ASSERT_TRUE(eventually([&] { return pool->ready_count() == 1; }));
    const auto accepted = node.accepted();
    // One byte more than a 16-bit length can hold, so the hello itself cannot be built.
    EXPECT_EQ(dial(pool, std::string(65536, 'x')), "error: target hello too large");
    // 65535 bytes fit the data length field, but the hello adds 27 bytes of fixed fields and the
    // 12 of "example.test". The 65574 bytes in all exceed what the record's 16-bit length can
    // hold.
    EXPECT_EQ(dial(pool, std::string(65535, 'x')), "error: record too large");
    // The hello has to be built before a stream is taken: the queued stream is still there, no
    // counter has moved and the node has seen no new connection.
    EXPECT_EQ(pool->ready_count(), 1u);
    EXPECT_EQ(pool->stale + pool->misses + pool->hits, 0u);
    EXPECT_EQ(node.accepted(), accepted);
    close_ovra2_pool(*pool);
}

TEST_F(Pool, ExpiredEntriesAreStaleAndReplacedByAFreshOpen) {
    ScriptedNode node(node_script());
    auto pool = new_ovra2_pool(rt_.executor(), shared_config(node.address(), CarrierKind::Native, 2));
    ensure_maintenance_task(pool);
    ASSERT_TRUE(eventually([&] { return pool->ready_count() == 2; }));
    {
        std::lock_guard lock(pool->ready_mu);
        for (auto& e : pool->ready) {
            const auto lifetime = e.expires_at - Clock::now();
            EXPECT_GT(lifetime, 54s);
            EXPECT_LE(lifetime, 70s);
            // An entry whose expiry equals the current time already counts as expired, so the dial
            // has to discard both and open afresh.
            e.expires_at = Clock::now();
        }
    }
    EXPECT_EQ(dial(pool, "x"), "x");
    EXPECT_EQ(pool->stale.load(), 2u);
    EXPECT_EQ(pool->misses.load(), 1u);
    close_ovra2_pool(*pool);
}

TEST_F(Pool, DialAfterLongIdleWakesTheRefill) {
    ScriptedNode node(node_script());
    auto pool = new_ovra2_pool(rt_.executor(), shared_config(node.address(), CarrierKind::Native, 2));
    EXPECT_EQ(dial(pool, "a"), "a");
    EXPECT_EQ(pool->last_open_after_idle_ms.load(), 0u);  // not set by the first dial

    // One second under the 45 s threshold, which leaves a slow machine some slack. The idle time
    // is recorded even though no wake refill starts.
    age(*pool, 44s);
    EXPECT_EQ(dial(pool, "b"), "b");
    EXPECT_EQ(pool->wake_refills.load(), 0u);
    EXPECT_GE(pool->last_open_after_idle_ms.load(), 44000u);

    age(*pool, 45s);
    EXPECT_EQ(dial(pool, "c"), "c");
    EXPECT_EQ(pool->wake_refills.load(), 1u);
    EXPECT_GE(pool->last_open_after_idle_ms.load(), 45000u);
    close_ovra2_pool(*pool);
}

TEST_F(Pool, IdlePoolShrinksToOneOldestFirst) {
    ScriptedNode node(node_script());
    auto pool = new_ovra2_pool(rt_.executor(), shared_config(node.address(), CarrierKind::Native, 3));
    ensure_maintenance_task(pool);
    ASSERT_TRUE(eventually([&] { return pool->ready_count() == 3; }));
    unsigned short newest = 0;
    {
        std::lock_guard lock(pool->ready_mu);
        // The local port tells the connections apart, because live connections to the same node
        // address cannot share one. New streams join at the back, so this is the newest.
        newest = pool->ready.back().stream.socket().local_endpoint().port();
    }
    age(*pool, 300s);
    ASSERT_TRUE(eventually([&] { return pool->ready_count() == 1; }));
    EXPECT_EQ(pool->target.load(), 1u);
    {
        std::lock_guard lock(pool->ready_mu);
        // The shrink must drop from the front, which leaves the stream with the most life ahead of
        // it.
        EXPECT_EQ(pool->ready.front().stream.socket().local_endpoint().port(), newest);
    }
    EXPECT_EQ(dial(pool, "back"), "back");  // a dial undoes the shrink
    EXPECT_EQ(pool->target.load(), 3u);
    close_ovra2_pool(*pool);
}

TEST_F(Pool, RefillBackOffGrowsAndASuccessClearsIt) {
    struct Case {
        std::uint32_t streak;
        long lo, hi;
    };
    // The base is 2 s doubled with each failure and capped at 60 s, spread from 85 % to 115 % as
    // the second argument goes from 0 to 3000. Streak 3 gives 8000 ms, so 6800 to 9200. Streak 6
    // would be 64 s, so it is capped: 51000 at the low end, and the high end is held to 60000.
    // Streak 40 checks that the doubling does not overflow.
    for (const auto& c :
         {Case{1, 1700, 2300}, Case{2, 3400, 4600}, Case{3, 6800, 9200}, Case{4, 13600, 18400},
          Case{5, 27200, 36800}, Case{6, 51000, 60000}, Case{40, 51000, 60000}}) {
        EXPECT_EQ(refill_backoff(c.streak, 0).count(), c.lo) << c.streak;
        EXPECT_EQ(refill_backoff(c.streak, 3000).count(), c.hi) << c.streak;
    }

    ScriptedNode node(node_script());
    auto config = shared_config(node.address(), CarrierKind::Native, 4);
    auto pool = new_ovra2_pool(rt_.executor(), config, opener_of(std::make_shared<FakeOpener>()));
    EXPECT_FALSE(push_ready(*pool, fail(ErrorKind::TimedOut, "slow")));
    EXPECT_FALSE(push_ready(*pool, fail(ErrorKind::Other, "entry race cooling down for 100ms")));
    // Both failures count as dial errors, but only the one of kind TimedOut counts as a time-out.
    EXPECT_EQ(pool->dial_errors.load(), 2u);
    EXPECT_EQ(pool->dial_timeouts.load(), 1u);
    {
        std::lock_guard lock(pool->refill_mu);
        EXPECT_EQ(pool->fail_streak, 2u);
        // Two failures in a row give at least 3400 ms, so 3 s leaves 400 ms for a slow run.
        EXPECT_GT(pool->not_before, Clock::now() + 3s);
    }
    request_refill(pool, 4);  // inside the back-off: nothing starts
    EXPECT_EQ(pool->pending.load(), 0u);

    EXPECT_TRUE(push_ready(*pool, ready_stream(config)));
    std::lock_guard lock(pool->refill_mu);
    EXPECT_EQ(pool->fail_streak, 0u);
    EXPECT_LE(pool->not_before, Clock::now());
}

TEST_F(Pool, QueueNeverPassesItsTargetNorTakesStreamsAfterClose) {
    ScriptedNode node(node_script());
    auto config = shared_config(node.address(), CarrierKind::Native, 2);
    auto pool = new_ovra2_pool(rt_.executor(), config, opener_of(std::make_shared<FakeOpener>()));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(push_ready(*pool, ready_stream(config)));  // each counts as a success
    // The third stream is dropped because the target is 2. push_ready() still returned true: its
    // result tells whether the open succeeded, not whether the stream was queued.
    EXPECT_EQ(pool->ready_count(), 2u);

    close_ovra2_pool(*pool);
    EXPECT_TRUE(push_ready(*pool, ready_stream(config)));
    EXPECT_EQ(pool->ready_count(), 0u);
}

TEST_F(Pool, RefillWaitsWhileTheEmptyQueueIsBeingOpened) {
    ScriptedNode node(node_script());
    auto fake = std::make_shared<FakeOpener>();
    fake->hang = true;
    auto pool = new_ovra2_pool(rt_.executor(), shared_config(node.address(), CarrierKind::Native, 4),
                               opener_of(fake));
    request_refill(pool, 4);
    ASSERT_TRUE(eventually([&] { return fake->opens == 1; }));
    // Four were asked for, but with an empty queue the refill starts a single open and holds the
    // rest until it is known how that one ends.
    EXPECT_EQ(pool->pending.load(), 1u);

    request_refill(pool, 4);  // empty queue, one open running: no second refill task
    EXPECT_EQ(pool->pending.load(), 1u);
    top_up(pool, 2);  // a top-up is not held back
    EXPECT_EQ(pool->pending.load(), 3u);
    // Three of the target of 4 are pending, so only one of the five asked for is started.
    top_up(pool, 5);  // but never past the target
    EXPECT_EQ(pool->pending.load(), 4u);
    close_ovra2_pool(*pool);
}

TEST_F(Pool, RefillOpensRunOnEveryWorkerNotOnlyThePoolsOwn) {
    ScriptedNode node(node_script());
    auto fake = std::make_shared<FakeOpener>();
    fake->hang = true;
    auto pool = new_ovra2_pool(rt_.executor(), shared_config(node.address(), CarrierKind::Native, 8),
                               opener_of(fake));
    top_up(pool, 8);
    ASSERT_TRUE(eventually([&] { return fake->opens == 8; }));
    {
        std::lock_guard lock(fake->mu);
        // Two is the number of workers in rt_. All eight opens are hanging at this point, and each
        // noted its thread before it went to sleep.
        EXPECT_EQ(fake->threads.size(), 2u) << "the opens' handshakes share one thread";
    }
    close_ovra2_pool(*pool);
}

TEST_F(Pool, RegistryCountsLivePoolsAndForgetsDroppedOnes) {
    ScriptedNode node(node_script());
    auto tcp_pool = new_ovra2_pool(rt_.executor(), shared_config(node.address(), CarrierKind::Native, 2));
    auto uot_pool = new_ovra2_pool(rt_.executor(), shared_config(node.address(), CarrierKind::Native, 70));
    uot_pool->uot = true;
    uot_pool->misses = 5;
    tcp_pool->misses = 2;
    tcp_pool->last_open_after_idle_ms = 900;
    uot_pool->last_open_after_idle_ms = 400;

    // The registry covers every live pool of the process, so the counts below hold only if pools
    // of earlier tests are gone.
    auto stats = ovra2_pool_statistics();
    auto value = [&](const std::string& key) {
        for (const auto& [k, v] : stats)
            if (k == key) return v;
        ADD_FAILURE() << "no " << key;
        return std::uint64_t{0};
    };
    // Pins the number of entries, so a statistic added or removed has to be reflected here.
    EXPECT_EQ(stats.size(), 33u);
    EXPECT_EQ(value("ovra2Pools"), 2u);
    EXPECT_EQ(value("ovra2TcpPools"), 1u);
    EXPECT_EQ(value("ovra2UotPools"), 1u);
    // The plain names cover both sorts of pool, 2 + 5 = 7, while the Uot names cover the UoT pool
    // alone.
    EXPECT_EQ(value("ovra2PoolMisses"), 7u);
    EXPECT_EQ(value("ovra2UotPoolMisses"), 5u);
    // The pool size of 70 is cut to a target of 64.
    EXPECT_EQ(value("ovra2PoolTargetIdle"), 2u + 64u);
    // The idle time is the largest of the pools, 900 out of 900 and 400, and not a sum.
    EXPECT_EQ(value("ovra2PoolLastOpenAfterIdleMs"), 900u);
    EXPECT_EQ(value("ovra2UotPoolLastOpenAfterIdleMs"), 400u);

    // A pool its owner dropped without closing goes, maintenance or not.
    ensure_maintenance_task(tcp_pool);
    std::weak_ptr<Ovra2Pool> weak = tcp_pool;
    tcp_pool.reset();
    // The weak pointer can expire only if neither the registry nor the running maintenance task
    // keeps the pool alive for good.
    EXPECT_TRUE(eventually([&] { return weak.expired(); }, 5s));
    EXPECT_EQ(ovra2_pools().size(), 1u);
    close_ovra2_pool(*uot_pool);
}

}  // namespace
}  // namespace tessel::ovra2
