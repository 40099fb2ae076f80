// The resolver's tables and the primitives its races are made of.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/dns_channel.hpp"
#include "engine/dns_name_tables.hpp"
#include "engine/dns_worker.hpp"
#include "engine/name_lock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "test_values.hpp"

namespace tessel::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Checks the tables that remember names, and the lock, reply channel and slot counter that
// resolutions share between threads and coroutines. The table tests pass their own instants
// counted from t0, so expiry and eviction are tested without waiting. The lock and channel tests
// use real threads and a small runtime, with generous deadlines so that a hang becomes a failed
// expectation. In the channel tests the order matters: a receiver sees a disconnect only once the
// last sender is gone, and failure() depends on what was noted and received before it.
TEST(NegativeCache, EntriesLiveFiveSecondsAndRememberHowTheNameFailed) {
    NegativeCache cache;
    const auto t0 = Clock::now();
    cache.insert("a.test", ResolveFailure::NoSuchName, t0);
    cache.insert("b.test", ResolveFailure::Transient, t0);
    EXPECT_EQ(cache.find("a.test", t0 + 4999ms), ResolveFailure::NoSuchName);
    EXPECT_EQ(cache.find("b.test", t0), ResolveFailure::Transient);
    // The lifetime excludes its end: an entry made at t0 is found at 4999 ms and no longer at 5 s.
    // find leaves the stale entry in place, which is why the size below is still 2.
    EXPECT_FALSE(cache.find("a.test", t0 + 5s));
    EXPECT_EQ(cache.size(), 2u);  // stale entries stay until a purge
    cache.clear("a.test");
    cache.clear("never.test");
    EXPECT_FALSE(cache.find("a.test", t0));
    EXPECT_EQ(cache.size(), 1u);
}

TEST(NegativeCache, AtCapacityExpiredEntriesGoFirstElseTheEarliest) {
    NegativeCache cache;
    const auto t0 = Clock::now();
    // Each entry is 1 ms younger than the one before it, so n0.test is the earliest and the choice
    // of victim is never a tie.
    for (std::size_t i = 0; i < NegativeCache::kCapacity; ++i)
        cache.insert(fmt::format("n{}.test", i), ResolveFailure::NoSuchName,
                     t0 + std::chrono::milliseconds(i));
    // The table is full and nothing has expired yet, since n0.test lives until t0 + 5 s. One entry
    // has to make room, so the size stays at the limit.
    cache.insert("new.test", ResolveFailure::NoSuchName, t0 + 1s);
    EXPECT_EQ(cache.size(), NegativeCache::kCapacity);
    EXPECT_FALSE(cache.find("n0.test", t0 + 1s));
    EXPECT_TRUE(cache.find("n1.test", t0 + 1s));
    EXPECT_TRUE(cache.find("new.test", t0 + 1s));

    // Past every old expiry: all of them go at once.
    cache.insert("later.test", ResolveFailure::NoSuchName, t0 + 10s);
    // Even new.test, inserted at t0 + 1 s, ran out at t0 + 6 s, so only the name just inserted is
    // left.
    EXPECT_EQ(cache.size(), 1u);
}

TEST(ResolvedNameCache, StoresDistinctAddressesForThirtySeconds) {
    ResolvedNameCache cache;
    const auto t0 = Clock::now();
    std::vector<Ipv4> many;
    for (int i = 0; i < 12; ++i)
        many.push_back(Ipv4(0x0A000000u + static_cast<std::uint32_t>(i % 11)));
    many.insert(many.begin(), ip("10.0.0.5"));
    cache.put("a.test", many, true, t0);
    auto hit = cache.get("a.test", t0 + 29s);
    ASSERT_TRUE(hit);
    ASSERT_EQ(hit->addresses.size(), 10u);
    EXPECT_EQ(hit->addresses[0], ip("10.0.0.5"));
    EXPECT_EQ(hit->addresses[1], ip("10.0.0.0"));
    EXPECT_EQ(hit->addresses[9], ip("10.0.0.9"));  // 10.0.0.5 was seen first, so it is skipped later
    EXPECT_TRUE(hit->domestic_control);
    EXPECT_FALSE(cache.get("a.test", t0 + 30s));

    // An empty address list never becomes a hit, not even at the instant it was put.
    cache.put("empty.test", {}, false, t0);
    EXPECT_FALSE(cache.get("empty.test", t0));

    ResolvedNameCache full;
    for (std::size_t i = 0; i < ResolvedNameCache::kCapacity; ++i)
        full.put(fmt::format("n{}.test", i), {ip("10.0.0.1")}, false, t0 + std::chrono::milliseconds(i));
    full.put("new.test", {ip("10.0.0.2")}, false, t0 + 1s);
    EXPECT_EQ(full.size(), ResolvedNameCache::kCapacity);
    EXPECT_FALSE(full.get("n0.test", t0 + 1s));
    EXPECT_TRUE(full.get("n1.test", t0 + 1s));
}

TEST(InflightResolutions, OneLockPerNameUntilTheMapEmptiesItself) {
    InflightResolutions map;
    auto a = map.get("a.test");
    EXPECT_EQ(map.get("a.test"), a);
    a->lock();
    // Starts at 1 because a.test already takes one place, so the loop fills the map exactly to its
    // limit.
    for (std::size_t i = 1; i < InflightResolutions::kCapacity; ++i)
        map.get(fmt::format("n{}.test", i));
    EXPECT_EQ(map.size(), InflightResolutions::kCapacity);
    // A new name at the limit empties the whole map first, held locks included, so only this name
    // remains. One lock per name therefore holds only between two emptyings.
    auto fresh = map.get("n-new.test");
    EXPECT_EQ(map.size(), 1u);
    // A lock held across the emptying stays valid; a later caller of the name gets a new one.
    EXPECT_TRUE(a->is_locked());
    EXPECT_NE(map.get("a.test"), a);
    a->unlock();
}

TEST(NameLock, ThreadsAndCoroutinesTakeTurns) {
    NameLock lock;
    runtime::Runtime rt(2);
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    std::atomic<int> done{0};
    auto enter = [&] {
        // Any value other than 0 means somebody else is still inside. The sleep keeps the lock
        // held long enough for a missing exclusion to show.
        if (inside.fetch_add(1) != 0) ++overlap;
        std::this_thread::sleep_for(2ms);
        inside.fetch_sub(1);
        ++done;
    };
    auto coroutine_turns = [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 20; ++i) {
            auto turn = lock.async_lock();
            co_await std::move(turn);
            enter();
            // async_lock leaves the lock held without a guard object, so each turn has to release
            // it by hand; the threads below use unique_lock instead.
            lock.unlock();
        }
    };
    for (int c = 0; c < 3; ++c)
        boost::asio::co_spawn(rt.executor(), coroutine_turns, boost::asio::detached);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                std::unique_lock held(lock);
                enter();
            }
        });
    for (auto& t : threads)
        t.join();
    // Detached coroutines cannot be joined, so their end is read from the counter: 3 coroutines
    // and 3 threads with 20 turns each make 120.
    const auto deadline = Clock::now() + 10s;
    while (done < 120 && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(done, 120);
    EXPECT_EQ(overlap, 0);
    EXPECT_FALSE(lock.is_locked());
}

TEST(NameLock, ACancelledWaiterNeverHoldsTheLock) {
    NameLock lock;
    runtime::Runtime rt(1);
    lock.lock();
    // The lock is held by the test itself, so the wait can only end by its 50 ms limit, and
    // with_timeout then gives false.
    const bool got = rt.block_on([&]() -> boost::asio::awaitable<bool> {
        auto wait = lock.async_lock();
        co_return co_await runtime::with_timeout(std::move(wait), 50ms);
    });
    EXPECT_FALSE(got);
    // If the cancelled waiter were still queued, this unlock could hand it the lock and nobody
    // would ever release it.
    lock.unlock();
    EXPECT_FALSE(lock.is_locked());
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST(ReplyChannel, DisconnectsWhenTheLastSenderGoesAndDropsLateReplies) {
    auto channel = make_reply_channel();
    auto& sender = channel.first;
    auto& receiver = channel.second;
    auto worker = sender.clone();
    // The worker's clone is now the last sender. Were this one kept, the second receive would wait
    // out its 5 s and end with Deadline.
    sender.release();
    std::thread t([w = std::move(worker)]() mutable {
        std::this_thread::sleep_for(20ms);
        w.note_query();
        w.send(UpstreamReply{std::unexpected(UpstreamFailure::Failed), "sysdns"});
    });
    auto first = receiver.recv_until(Clock::now() + 5s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, "sysdns");
    const auto start = Clock::now();
    auto second = receiver.recv_until(Clock::now() + 5s);
    t.join();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), ReplyReceiver::WaitEnd::Disconnected);
    EXPECT_LT(Clock::now() - start, 1s);
    // A query was noted and its failure was not a denial, so the result is Transient.
    EXPECT_EQ(receiver.failure(), ResolveFailure::Transient);
}

TEST(ReplyChannel, FailureTellsDenialTimeOutAndNothingSentApart) {
    {
        auto channel = make_reply_channel();
        auto& sender = channel.first;
        auto& receiver = channel.second;
        EXPECT_EQ(receiver.recv_until(Clock::now() + 10ms).error(), ReplyReceiver::WaitEnd::Deadline);
        // Without a noted query a time-out counts as NotSent; the same silence after note_query is
        // Transient, and a received denial outranks both.
        EXPECT_EQ(receiver.failure(), ResolveFailure::NotSent);
        sender.note_query();
        EXPECT_EQ(receiver.failure(), ResolveFailure::Transient);
        sender.send(UpstreamReply{std::unexpected(UpstreamFailure::NoSuchName), ""});
        // The deadline is already reached, yet a reply that is waiting in the channel is still
        // delivered.
        ASSERT_TRUE(receiver.recv_until(Clock::now()));
        EXPECT_EQ(receiver.failure(), ResolveFailure::NoSuchName);
    }
    {
        // A sender that outlives its receiver sends into nothing.
        auto channel = make_reply_channel();
        auto sender = std::move(channel.first);
        { auto gone = std::move(channel.second); }
        // There is nothing to expect here: the test passes when the send returns although no
        // receiver exists.
        sender.send(UpstreamReply{DnsAnswer{{ip("10.0.0.1")}, true, 60}, ""});
    }
}

TEST(ReplyChannel, CoroutinesWaitWithoutBlockingTheRuntime) {
    runtime::Runtime rt(1);
    auto channel = make_reply_channel();
    ReplySender sender = std::move(channel.first);
    ReplyReceiver& receiver = channel.second;
    std::atomic<int> ticks{0};
    // The reply comes once the other work is done, or after a while: a receive that held the
    // thread would leave the ticks short.
    std::thread t([s = std::move(sender), &ticks]() mutable {
        for (int i = 0; i < 500 && ticks.load() < 5; ++i)
            std::this_thread::sleep_for(10ms);
        s.send(UpstreamReply{DnsAnswer{{ip("10.0.0.7")}, true, 60}, "doh"});
    });
    auto got = rt.block_on([&]() -> boost::asio::awaitable<std::string> {
        // The runtime's one thread keeps running other work while the receive waits.
        boost::asio::co_spawn(
            co_await boost::asio::this_coro::executor,
            [&]() -> boost::asio::awaitable<void> {
                for (int i = 0; i < 5; ++i) {
                    co_await runtime::sleep_for(5ms);
                    ++ticks;
                }
            },
            boost::asio::detached);
        auto first = receiver.async_recv_until(Clock::now() + 5s);
        auto reply = co_await std::move(first);
        // The only sender goes away with its thread after one reply, so this wait should end by
        // disconnect, well before its deadline.
        auto second = receiver.async_recv_until(Clock::now() + 5s);
        auto end = co_await std::move(second);
        co_return (reply ? reply->result->addresses[0].to_string() : "none") +
            (end ? ""
                 : (end.error() == ReplyReceiver::WaitEnd::Disconnected ? " disconnected" : " deadline"));
    });
    t.join();
    EXPECT_EQ(got, "10.0.0.7 disconnected");
    EXPECT_EQ(ticks, 5);
}

TEST(InFlightQueries, SixteenSlotsAndWorkersBeyondThemSendNothing) {
    auto in_flight = std::make_shared<InFlightQueries>();
    for (std::uint64_t i = 0; i < InFlightQueries::kLimit; ++i)
        ASSERT_TRUE(in_flight->try_take());
    EXPECT_FALSE(in_flight->try_take());

    auto channel = make_reply_channel();
    auto& sender = channel.first;
    auto& receiver = channel.second;
    std::atomic<bool> ran{false};
    // With no slot free start_worker still returns true, but the callback is not run, so the
    // return value does not tell whether a query went out.
    ASSERT_TRUE(start_worker({in_flight, 0}, sender.clone(), "doh",
                             [&](ReplySender& s) -> std::optional<UpstreamResult> {
                                 ran = true;
                                 s.note_query();
                                 return std::unexpected(UpstreamFailure::Failed);
                             }));
    // Leaves the worker's clone as the only sender, so the receive below ends when the worker
    // drops it.
    sender.release();
    EXPECT_EQ(receiver.recv_until(Clock::now() + 5s).error(), ReplyReceiver::WaitEnd::Disconnected);
    EXPECT_FALSE(ran);
    EXPECT_EQ(receiver.failure(), ResolveFailure::NotSent);

    in_flight->give_back();
    auto channel2 = make_reply_channel();
    auto& receiver2 = channel2.second;
    ASSERT_TRUE(start_worker({in_flight, 0}, std::move(channel2.first), "doh",
                             [&](ReplySender& s) -> std::optional<UpstreamResult> {
                                 s.note_query();
                                 // The worker holds the slot that was just given back, so the
                                 // count is at the limit again while its callback runs.
                                 EXPECT_EQ(in_flight->current(), InFlightQueries::kLimit);
                                 return DnsAnswer{{ip("10.0.0.1")}, true, 60};
                             }));
    auto reply = receiver2.recv_until(Clock::now() + 5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, "doh");
    // Receiving the reply does not yet show that the worker is done; waiting for the disconnect
    // does, so the count can be read without polling.
    EXPECT_EQ(receiver2.recv_until(Clock::now() + 5s).error(), ReplyReceiver::WaitEnd::Disconnected);
    // The slot is back before the channel reports the worker gone.
    EXPECT_EQ(in_flight->current(), InFlightQueries::kLimit - 1);
}

}  // namespace
}  // namespace tessel::engine
