/*
 * Checks the counted bypass table and the route functions behind it, in two groups. The
 * BypassTable tests run the table against a RouteLog that only notes what it is asked to add or
 * remove, so counts and calls can be compared exactly. The BypassRoutes tests run against a fake
 * system table and a change record, and compare the changes made, the records left and the lines
 * logged. Log checks are made only where capture is active, so the other checks still hold without
 * it.
 */
#include <gtest/gtest.h>

#include <thread>

#include <mutex>

#include "engine/tun/bypass.hpp"
#include "fake_system.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using tessel::engine::Ipv4;
using testing_support::LogCapture;

// Stands in for the system's routes. The mutex is needed because a delayed release can call the
// removal from a runtime thread while the test reads the list.
struct RouteLog {
    std::mutex mu;
    std::vector<std::vector<std::string>> applied;
    std::vector<std::string> removed;

    // Both callbacks hold this object's address, so it must outlive the table they are given to.
    tessel::engine::tun::BypassRouteOps ops() {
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

using tun_test::ip;

// Member order matters: the runtime is destroyed first, then the table its tasks use, then the log
// the table's callbacks write to.
class BypassTable : public ::testing::Test {
  protected:
    // Runs the release task to its end with no delay, so the checks after it see the final state.
    // The lease is taken by value, which lets a test pass a copy and release the same lease twice.
    void release(tessel::engine::tun::BypassLease lease) {
        rt.block_on(table.release_task(std::move(lease), 0s));
    }

    RouteLog routes;
    tessel::engine::tun::DynamicBypassTable table{routes.ops()};
    tessel::runtime::Runtime rt{1};
};

// Two equal entries give a count of 2, and one release takes both back but removes the route once.
TEST_F(BypassTable, RepeatedAddressIsCountedPerEntryAndReleasedOnce) {
    auto lease = table.acquire({"10.1.2.3", "10.1.2.3"});
    EXPECT_EQ(lease.addresses.size(), 2u);
    EXPECT_EQ(table.count(ip("10.1.2.3")), 2u);
    ASSERT_EQ(routes.applied.size(), 1u);
    // The table hands the list on with its repeat. Dropping repeats is left to the route
    // functions, as the first BypassRoutes test shows.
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

TEST_F(BypassTable, ExtendCountsNewAddressesUnderTheLeaseItself) {
    auto lease = table.acquire({"203.0.113.7"});
    auto other = table.acquire({"203.0.113.8"});
    // Four cases in one call: an address this lease already holds, one held only by another lease,
    // a loopback address and a host name. Only the second is new to this lease and usable, so its
    // count rises from 1 to 2.
    const auto added = table.extend(lease, {"203.0.113.7", "203.0.113.8", "127.0.0.1", "node.example"});
    EXPECT_EQ(added, (std::vector<Ipv4>{ip("203.0.113.8")})) << "held and unusable addresses are skipped";
    EXPECT_EQ(table.count(ip("203.0.113.7")), 1u);
    EXPECT_EQ(table.count(ip("203.0.113.8")), 2u);
    ASSERT_EQ(routes.applied.size(), 3u);
    EXPECT_EQ(routes.applied[2], (std::vector<std::string>{"203.0.113.8"}));
    // The lease now holds this address itself, so extending by it again adds nothing.
    EXPECT_TRUE(table.extend(lease, {"203.0.113.8"}).empty());
    // One release takes back everything the lease counted, the added address included.
    release(lease);
    EXPECT_EQ(table.count(ip("203.0.113.7")), 0u);
    EXPECT_EQ(table.count(ip("203.0.113.8")), 1u);
    release(std::move(other));
    // The order shows which release removed what: .7 went with the first lease, while .8 was kept
    // by the other one until its own release.
    EXPECT_EQ(routes.removed, (std::vector<std::string>{"203.0.113.7", "203.0.113.8"}));
}

TEST_F(BypassTable, OnlyUsableAddressesAreCounted) {
    struct Case {
        const char* text;
        bool counted;
    };
    const std::vector<Case> cases{
        {"node.example", false}, {"10.1.2.3:443", false},    {"::1", false},         {"127.0.0.1", false},
        {"198.19.0.1", false},   {"198.18.0.7", false},      {"224.0.0.251", false}, {"169.254.1.1", false},
        {"0.0.0.0", false},      {"255.255.255.255", false}, {"1.2.3.4.5", false},   {"198.20.0.1", true},
        {"240.0.0.1", true},     {"203.0.113.7", true},
    };
    for (const auto& c : cases) {
        auto lease = table.acquire({c.text});
        EXPECT_EQ(lease.addresses.size(), c.counted ? 1u : 0u) << c.text;
        release(std::move(lease));
    }
    // Three of the cases are usable, and each of those made one call.
    EXPECT_EQ(routes.applied.size(), 3u) << "an empty lease routes nothing";
}

// Counts belong to a lease and not just to an address. A bare number per address would let the old
// lease's release take away the newer lease's count.
TEST_F(BypassTable, LateReleaseOfAnOldLeaseLeavesANewerLeaseAlone) {
    auto old_session = table.acquire({"203.0.113.7"});
    EXPECT_EQ(table.take_all().size(), 1u);  // the teardown of that session
    auto new_session = table.acquire({"203.0.113.7"});
    // A copy goes in here and the original on the next line. Neither finds a hold to give back,
    // because take_all has already emptied the table.
    release(old_session);
    release(std::move(old_session));
    EXPECT_EQ(table.count(ip("203.0.113.7")), 1u);
    EXPECT_TRUE(routes.removed.empty()) << "the newer session's route stays";

    // Two live leases: releasing one of them twice still cannot drop the other's count.
    auto url_test = table.acquire({"203.0.113.7"});
    // The count is 2 at this point. The first release brings it to 1, and the second finds nothing
    // left under this lease.
    release(url_test);
    release(url_test);
    EXPECT_EQ(table.count(ip("203.0.113.7")), 1u);
    EXPECT_TRUE(routes.removed.empty());
    release(std::move(new_session));
    EXPECT_EQ(routes.removed, (std::vector<std::string>{"203.0.113.7"}));
}

// The hold is a shared handle: resetting one copy changes nothing, and resetting the last releases
// the addresses before the next line runs.
TEST_F(BypassTable, HoldReleasesWithItsLastHolder) {
    auto hold = tessel::engine::tun::hold_bypass_routes(table, {"203.0.113.8"});
    auto second_holder = hold;
    hold.reset();
    EXPECT_EQ(table.count(ip("203.0.113.8")), 1u);
    second_holder.reset();
    EXPECT_EQ(table.count(ip("203.0.113.8")), 0u);
    EXPECT_EQ(routes.removed, (std::vector<std::string>{"203.0.113.8"}));
}

TEST_F(BypassTable, ALockLeftByAnExceptionIsTakenOverWithAWarningEveryTime) {
    auto lease = table.acquire({"203.0.113.9"});
    try {
        auto guard = table.lock();
        // Writes an entry under the key 999 directly, then throws while the guard is alive, so the
        // lock is given up by unwinding in the middle of an update.
        ++guard.holds()[ip("198.20.0.5")][999];
        throw std::runtime_error("mid-update");
    } catch (const std::runtime_error&) {
    }
    // Cleared after the throw, so the warnings counted at the end come from the table calls below.
    LogCapture::clear();
    EXPECT_EQ(table.count(ip("198.20.0.5")), 1u) << "what the failed holder left is used as it is";
    release(std::move(lease));
    EXPECT_EQ(routes.removed, (std::vector<std::string>{"203.0.113.9"}));
    (void)table.acquire({"203.0.113.10"});
    if (LogCapture::active()) {
        EXPECT_EQ(LogCapture::lines_with("Dynamic bypass refcount lock was poisoned; recovering inner state")
                      .size(),
                  2u);
    }
}

TEST_F(BypassTable, DelayedReleaseKeepsTheRouteMeanwhileAndCleanupWins) {
    auto lease = table.acquire({"203.0.113.9"});
    // Taken before the release is started, so the three-second hold cannot end earlier than this
    // moment.
    const auto released_at = std::chrono::steady_clock::now() + 3s;
    tessel::engine::tun::release_bypass_routes(rt.executor(), table, std::move(lease), 3s);
    // Half a second is well inside the three-second hold, so the count must still be 1.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(table.count(ip("203.0.113.9")), 1u);
    // Released once the hold ends, however late the timer runs on a loaded machine.
    std::this_thread::sleep_until(released_at);
    // The count drops under the table's lock; the route removal follows on the release task.
    const auto removed = [&] {
        std::lock_guard lock(routes.mu);
        return routes.removed.size();
    };
    // Polls for up to 500 * 10 ms = 5 s and waits for both conditions, since the count can reach 0
    // before the removal has been noted.
    for (int i = 0; i < 500 && (table.count(ip("203.0.113.9")) != 0 || removed() == 0); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(table.count(ip("203.0.113.9")), 0u);
    EXPECT_EQ(removed(), 1u);

    // After a teardown emptied the table, a late release lowers nothing and removes nothing.
    auto held = table.acquire({"203.0.113.10"});
    EXPECT_EQ(table.take_all(), (std::vector<Ipv4>{ip("203.0.113.10")}));
    release(std::move(held));
    // Still the one removal from the first half of the test.
    EXPECT_EQ(removed(), 1u);
}

using tun_test::row;
using tun_test::text_of;

// net holds references into f, so f has to be declared first. The captured log is cleared before
// each test, so line counts start from zero.
class BypassRoutes : public ::testing::Test {
  protected:
    void SetUp() override { LogCapture::clear(); }
    std::size_t logged(std::string_view line) { return LogCapture::lines_with(line).size(); }

    tun_test::TunNetFixture f;
    tessel::engine::tun::TunNet net = f.net();
};

TEST_F(BypassRoutes, RoutesEachDistinctUsableAddressThroughThePhysicalGateway) {
    f.system.table = {row("0.0.0.0", 0, "192.168.1.1", 2, 100)};
    tessel::engine::tun::apply_urltest_bypass_routes(
        net, {"203.0.113.7", "203.0.113.7", "node.example", "127.0.0.1"});
    // Of the four entries, one is a repeat, one a name and one loopback, which leaves a single
    // add.
    EXPECT_EQ(f.system.changes,
              (std::vector<std::string>{"add 203.0.113.7/32 via 192.168.1.1 if=2 metric=1"}));
    EXPECT_EQ(f.changes.routes_to(ip("203.0.113.7"), 32).size(), 1u) << "recorded for cleanup";
    if (LogCapture::active()) {
        EXPECT_EQ(logged("URLTest bypass routes:"), 0u) << "no summary when all succeed";
    }

    // The gateway moved: the route follows it, and the old one goes.
    f.system.table[0] = row("0.0.0.0", 0, "10.9.0.1", 3, 100);
    tessel::engine::tun::apply_urltest_bypass_routes(net, {"203.0.113.7"});
    EXPECT_EQ(f.system.changes.back(), "add 203.0.113.7/32 via 10.9.0.1 if=3 metric=1");
    // The changes are add, delete, add: the old route goes before the new one is put in, and one
    // record remains.
    EXPECT_EQ(f.system.changes[1], "del 203.0.113.7/32 via 192.168.1.1 if=2 metric=1");
    EXPECT_EQ(f.changes.routes_to(ip("203.0.113.7"), 32).size(), 1u);
}

TEST_F(BypassRoutes, FailedAddsAreCountedAndSummed) {
    f.system.table = {row("0.0.0.0", 0, "192.168.1.1", 2, 100)};
    // The fake system answers the add for this one destination with code 87. The other address
    // must still get its route.
    f.system.add_codes["203.0.113.7/32"] = 87;
    tessel::engine::tun::apply_urltest_bypass_routes(net, {"203.0.113.7", "203.0.113.8"});
    EXPECT_TRUE(f.changes.routes_to(ip("203.0.113.7"), 32).empty()) << "a failed add leaves no record";
    EXPECT_EQ(f.changes.routes_to(ip("203.0.113.8"), 32).size(), 1u);
    if (LogCapture::active()) {
        EXPECT_EQ(
            logged("URLTest bypass 203.0.113.7 failed: CreateIpForwardEntry2 dest=203.0.113.7/32 failed: 87"),
            1u);
        EXPECT_EQ(logged("URLTest bypass routes: added=1 failed=1 via 192.168.1.1 ifidx=2 source=cached"),
                  1u);
    }
}

// With no next hop to route through, nothing is added, but routes recorded earlier for the given
// addresses are still taken out.
TEST_F(BypassRoutes, WithoutAGatewayOnlyOwnStaleRoutesAreCleared) {
    struct Case {
        const char* name;
        std::vector<platform::Ipv4Route> defaults;
        const char* line;
    };
    const std::vector<Case> cases{
        {"on-link default",
         {row("0.0.0.0", 0, "0.0.0.0", 5, 0)},
         "URLTest bypass host routes skipped: physical gateway is 0.0.0.0 (ifidx=5, "
         "source=live_default_no_cached_gateway); cleared 2 stale /32 routes; relying on IP_UNICAST_IF"},
        {"no default", {}, "URLTest bypass skipped: no physical default route; cleared 2 stale /32 routes"},
    };
    for (const auto& c : cases) {
        // Each case gets its own fixture, so changes and records from one cannot show up in the
        // next.
        tun_test::TunNetFixture g;
        auto n = g.net();
        const auto ours = row("203.0.113.7", 32, "192.168.1.1", 2, 1);
        const auto foreign = row("203.0.113.8", 32, "10.0.0.1", 4, 50);
        g.system.table = c.defaults;
        g.system.table.push_back(ours);
        g.system.table.push_back(foreign);
        // Only this route is recorded. Both /32 rows are in the table and both addresses are
        // passed in, so the record alone decides which one is deleted.
        g.changes.add(tessel::engine::tun::TunChange::of_route(ours));
        LogCapture::clear();
        tessel::engine::tun::apply_urltest_bypass_routes(n, {"203.0.113.7", "203.0.113.8"});
        EXPECT_EQ(g.system.changes, (std::vector<std::string>{"del " + text_of(ours)})) << c.name;
        EXPECT_TRUE(g.changes.entries().empty()) << c.name;
        if (LogCapture::active()) {
            EXPECT_EQ(logged(c.line), 1u) << c.name;
        }
    }
}

TEST_F(BypassRoutes, CachedInterfaceWithoutGatewayReadsTheTableAgain) {
    // Sets up the state under test: an interface index is cached but no gateway is.
    f.direct.store(2);
    f.system.unreadable = true;  // the refresh sees nothing and keeps the cached index
    tessel::engine::tun::apply_urltest_bypass_routes(net, {"203.0.113.7"});
    EXPECT_TRUE(f.system.changes.empty());
    f.system.unreadable = false;
    f.system.table = {row("0.0.0.0", 0, "192.168.1.1", 0, 0)};  // on interface 0: the refresh skips it
    LogCapture::clear();
    // The refresh rejects the row because its interface is 0, so the cache stays without a
    // gateway. The live lookup then finds the same row, which explains the first expected line,
    // and stops at the zero index, which explains the second.
    tessel::engine::tun::apply_urltest_bypass_routes(net, {"203.0.113.7"});
    EXPECT_TRUE(f.system.changes.empty());
    if (LogCapture::active()) {
        EXPECT_EQ(logged("URLTest bypass using live default route; cached gateway unavailable"), 1u);
        EXPECT_EQ(logged("URLTest bypass skipped: physical interface index is 0"), 1u);
    }
}

TEST_F(BypassRoutes, TableWiredToTheSystemAddsAndDeletesRealRoutes) {
    f.system.table = {row("0.0.0.0", 0, "192.168.1.1", 2, 100), row("198.51.100.1", 32, "10.0.0.1", 4, 1)};
    tessel::engine::tun::DynamicBypassTable wired{tessel::engine::tun::bypass_route_ops(net)};
    // The first address already has a /32 from elsewhere, on interface 4. It is not the same route
    // as the one wanted on interface 2, so both adds are made.
    auto lease = wired.acquire({"198.51.100.1", "198.51.100.2"});
    EXPECT_EQ(f.system.changes,
              (std::vector<std::string>{"add 198.51.100.1/32 via 192.168.1.1 if=2 metric=1",
                                        "add 198.51.100.2/32 via 192.168.1.1 if=2 metric=1"}));
    // Releasing deletes the two recorded routes. The row on interface 4 has the same destination
    // but no record, so it stays.
    wired.release(lease);
    ASSERT_EQ(f.system.table.size(), 2u) << "the default and the other program's /32 stay";
    EXPECT_EQ(text_of(f.system.table[1]), "198.51.100.1/32 via 10.0.0.1 if=4 metric=1");
    EXPECT_TRUE(f.changes.entries().empty());
}

}  // namespace
