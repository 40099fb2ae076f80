/*
 * Exercises a bounded channel from both ends: waiting sends and receives between coroutines, and
 * the calls that return at once with their three results. The waiting calls are driven by a
 * runtime, while the ownership tests need none. Together they pin down what becomes of an item
 * when the channel is full, closed or left by its receiver.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/bounded_channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"

using namespace std::chrono_literals;
using namespace tessel::runtime;
namespace asio = boost::asio;

namespace {

using Channel = BoundedChannel<int>;

TEST(BoundedChannel, WaitersOnBothSidesWakeAndOrderIsKept) {
    Runtime rt{2};
    auto [tx, rx] = Channel::make(2);
    std::vector<int> got;
    auto receiver = spawn_task(rt.executor(), [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        for (;;) {
            auto v = co_await rx.recv();
            if (!v) co_return;
            got.push_back(*v);
        }
    });
    std::this_thread::sleep_for(10ms);  // the receiver waits on an empty channel
    // tx moves into this closure, so the last sender goes away with it and the receiver's loop
    // gets the empty value that ends it.
    rt.block_on([&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < 50; ++i) {
            const bool sent = co_await tx.send(i);  // waits whenever the two places are taken
            EXPECT_TRUE(sent);
        }
    });
    // Without this wait, got could be read while the receiver still appends to it.
    rt.block_on([&]() -> asio::awaitable<void> { co_await receiver.join(); });
    ASSERT_EQ(got.size(), 50u) << "the end is seen once the last sender is gone";
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(BoundedChannel, TrySendReportsFullAndClosedAndACancelledReceiveTakesNothing) {
    Runtime rt{1};
    auto [tx, rx] = Channel::make(1);
    const auto none = rt.block_on([&]() -> asio::awaitable<std::optional<std::optional<int>>> {
        // The outer optional is empty on a timeout; the inner one is what recv itself returned.
        co_return co_await with_timeout(rx.recv(), 10ms);
    });
    EXPECT_FALSE(none);
    EXPECT_EQ(tx.try_send(1), Channel::TrySend::Sent);
    EXPECT_EQ(tx.try_send(2), Channel::TrySend::Full);
    EXPECT_EQ(rx.try_recv(), 1) << "the timed-out receive did not take it";
    rx.close();
    EXPECT_EQ(tx.try_send(3), Channel::TrySend::Closed);
    EXPECT_TRUE(tx.is_closed());
}

TEST(BoundedChannel, ASendThatFindsNoRoomKeepsItsItem) {
    auto [tx, rx] = BoundedChannel<std::unique_ptr<int>>::make(1);
    using TrySend = BoundedChannel<std::unique_ptr<int>>::TrySend;
    auto first = std::make_unique<int>(1);
    auto second = std::make_unique<int>(2);
    EXPECT_EQ(tx.try_send(std::move(first)), TrySend::Sent);
    EXPECT_EQ(tx.try_send(std::move(second)), TrySend::Full);
    ASSERT_TRUE(second) << "full: the item stays with the caller";
    { auto gone = std::move(rx); }
    // std::move is only a cast, so a refused try_send can leave the pointer in second, and it may
    // be offered again.
    EXPECT_EQ(tx.try_send(std::move(second)), TrySend::Closed);
    ASSERT_TRUE(second) << "closed: the item stays with the caller";
    EXPECT_EQ(*second, 2);
}

TEST(BoundedChannel, WhatTheReceiverLeavesIsDroppedWithItWhileSendersLiveOn) {
    // The gauge follows the queued items: 1 after the send, 0 once the receiver is gone.
    auto gauge = std::make_shared<std::atomic<std::int64_t>>(0);
    auto [tx, rx] = BoundedChannel<std::shared_ptr<int>>::make(4, gauge);
    auto item = std::make_shared<int>(7);
    // The caller's pointer is moved into the channel, so watch expires as soon as the channel lets
    // go of the item.
    const std::weak_ptr<int> watch = item;
    ASSERT_EQ(tx.try_send(std::move(item)), BoundedChannel<std::shared_ptr<int>>::TrySend::Sent);
    EXPECT_EQ(gauge->load(), 1);
    { auto gone = std::move(rx); }
    EXPECT_TRUE(watch.expired()) << "nobody can take it any more";
    EXPECT_EQ(gauge->load(), 0);
    EXPECT_TRUE(tx.is_closed());
}

}  // namespace
