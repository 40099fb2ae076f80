/*
 * Tests the reference-counted table of bypass routes with route operations that only write down
 * what they are asked to do. Acquiring a lease raises the count of each usable address and applies
 * the routes; releasing it lowers the counts, and a route is removed when its count reaches zero.
 * The tests compare the table's counts with the recorded calls, for immediate and delayed releases
 * and after the table was emptied.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "runtime/runtime.hpp"
#include "tessel/bypass_routes.hpp"

namespace {

using namespace std::chrono_literals;
using tessel::engine::Ipv4;

struct RouteLog {
    // The removal callback can run on a runtime thread while the test thread is active, so both
    // callbacks lock before they write.
    std::mutex mu;
    std::vector<std::vector<std::string>> applied;
    std::vector<std::string> removed;

    tessel::BypassRouteOps ops() {
        return {[this](const std::vector<std::string>& list) {
                    std::lock_guard lock(mu);
                    applied.push_back(list);
                },
                [this](Ipv4 a) {
                    std::lock_guard lock(mu);
                    removed.push_back(a.to_string());
                }};
    }
};

Ipv4 ip(const char* s) {
    return boost::asio::ip::make_address_v4(s);
}

class BypassTable : public ::testing::Test {
  protected:
    // Releases with no hold and waits for the coroutine, so counts and removals can be checked
    // right afterwards.
    void release(tessel::BypassLease lease) { rt.block_on(table.release_task(std::move(lease), 0s)); }

    // The order matters: the table's callbacks point into routes, and rt, declared last, is
    // destroyed first, before the table its tasks use.
    RouteLog routes;
    tessel::DynamicBypassTable table{routes.ops()};
    tessel::runtime::Runtime rt{1};
};

TEST_F(BypassTable, RepeatedAddressIsCountedPerEntryAndReleasedOnce) {
    auto lease = table.acquire({"10.1.2.3", "10.1.2.3"});
    EXPECT_EQ(lease.addresses.size(), 2u);
    EXPECT_EQ(table.count(ip("10.1.2.3")), 2u);
    ASSERT_EQ(routes.applied.size(), 1u);
    // The list is passed on with its repetition; only the removal below is reduced to one call per
    // address.
    EXPECT_EQ(routes.applied[0], (std::vector<std::string>{"10.1.2.3", "10.1.2.3"}));
    release(std::move(lease));
    EXPECT_EQ(table.count(ip("10.1.2.3")), 0u);
    EXPECT_EQ(routes.removed, (std::vector<std::string>{"10.1.2.3"}));
}

TEST_F(BypassTable, RouteStaysUntilTheLastLeaseGoes) {
    auto first = table.acquire({"203.0.113.7"});
    auto second = table.acquire({"203.0.113.7", "198.20.0.1"});
    EXPECT_EQ(routes.applied.size(), 2u) << "every acquire routes its addresses afresh";
    release(std::move(first));
    EXPECT_EQ(table.count(ip("203.0.113.7")), 1u);
    EXPECT_TRUE(routes.removed.empty());
    release(std::move(second));
    EXPECT_EQ(routes.removed, (std::vector<std::string>{"203.0.113.7", "198.20.0.1"}));
}

TEST_F(BypassTable, UnusableTextsAreSkipped) {
    auto lease = table.acquire({"node.example", "10.1.2.3:443", "::1", "127.0.0.1", "198.19.0.1",
                                "224.0.0.251", "169.254.1.1", "0.0.0.0", "255.255.255.255"});
    EXPECT_TRUE(lease.addresses.empty());
    EXPECT_TRUE(routes.applied.empty());
    EXPECT_EQ(table.acquire({"240.0.0.1"}).addresses.size(), 1u);
}

TEST_F(BypassTable, DelayedReleaseKeepsTheRouteMeanwhileAndCleanupWins) {
    auto lease = table.acquire({"203.0.113.9"});
    // Taken before the release is started, so the hold cannot end earlier than this; the loop
    // below then allows about 5 more seconds.
    const auto released_at = std::chrono::steady_clock::now() + 3s;
    tessel::release_bypass_routes_after(rt.executor(), table, std::move(lease), 3s);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(table.count(ip("203.0.113.9")), 1u);
    // Released once the hold ends, however late the timer runs on a loaded machine.
    std::this_thread::sleep_until(released_at);
    for (int i = 0; i < 500 && table.count(ip("203.0.113.9")) != 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(table.count(ip("203.0.113.9")), 0u);
    EXPECT_EQ(routes.removed.size(), 1u);

    // After a teardown emptied the table, a late release lowers nothing and removes nothing.
    auto held = table.acquire({"203.0.113.10"});
    // Taking everything hands the addresses to the caller without calling the removal callback, so
    // the number of removals stays at 1.
    EXPECT_EQ(table.take_all(), (std::vector<Ipv4>{ip("203.0.113.10")}));
    release(std::move(held));
    EXPECT_EQ(routes.removed.size(), 1u);
}

}  // namespace
