/*
 * Checks how the physical default route is picked from an IPv4 table and how the cached interface
 * index and gateway follow that pick. The selection function is fed tables directly, while the
 * refresh runs against a fake system and is judged by the fixture's direct, protect and gateway
 * values. Steps inside a refresh test build on each other, since the "old" half of an expected log
 * line is what the step before left behind. Log lines are compared only while capture is active;
 * the cached values are checked regardless.
 */
#include <gtest/gtest.h>

#include "engine/tun/physical_route.hpp"
#include "fake_system.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace tun_test;
using tessel::engine::tun::refresh_physical_route_cache;
using tessel::engine::tun::select_physical_default_route;
using testing_support::LogCapture;

struct ChoiceCase {
    const char* name;
    std::vector<Ipv4Route> rows;
    // Empty when no row may be chosen. Competing rows carry different indexes, so the index alone
    // tells which one won.
    std::optional<std::uint32_t> ifindex;  // of the chosen row
};

// The winner stands second in the first case and first in the next, so neither "take the first"
// nor "take the last" passes both. In the tie the first row has the higher index, 4 against 3,
// which rules out a choice by lowest index.
TEST(PhysicalRoute, ChoiceOfTheDefaultRoute) {
    const std::vector<ChoiceCase> cases{
        {"lower metric wins wherever it stands",
         {row("0.0.0.0", 0, "192.168.1.1", 2, 25), row("0.0.0.0", 0, "10.0.0.1", 3, 10)},
         3},
        {"metric 25 beats 35",
         {row("0.0.0.0", 0, "192.168.1.1", 2, 25), row("0.0.0.0", 0, "10.0.0.1", 3, 35)},
         2},
        {"equal metrics: the first listed",
         {row("0.0.0.0", 0, "192.168.1.1", 4, 10), row("0.0.0.0", 0, "10.0.0.1", 3, 10)},
         4},
        {"on-link default qualifies", {row("0.0.0.0", 0, "0.0.0.0", 9, 0)}, 9},
        {"tunnel halves never qualify",
         {row("0.0.0.0", 1, "0.0.0.0", 7, 0), row("128.0.0.0", 1, "0.0.0.0", 7, 0)},
         std::nullopt},
        {"a /0 to another address is no default", {row("10.0.0.0", 0, "192.168.1.1", 2, 0)}, std::nullopt},
        {"no default at all", {row("192.168.1.0", 24, "0.0.0.0", 2, 0)}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto chosen = select_physical_default_route(c.rows);
        // Presence must agree before the value is compared, because the expected index is
        // dereferenced below.
        ASSERT_EQ(chosen.has_value(), c.ifindex.has_value()) << c.name;
        if (chosen) {
            EXPECT_EQ(chosen->ifindex, *c.ifindex) << c.name;
        }
    }
}

TEST(PhysicalRoute, RefreshWritesTheValuesAndLogsOnlyChanges) {
    TunNetFixture f;
    // The tunnel's /1 stands first and has metric 0, yet the /0 with metric 100 has to be taken.
    f.system.table = {row("0.0.0.0", 1, "0.0.0.0", 7, 0), row("0.0.0.0", 0, "192.168.1.1", 12, 100)};
    LogCapture::clear();
    refresh_physical_route_cache(f.system, f.net().physical, "prepare_tun_egress");
    EXPECT_EQ(f.direct.load(), 12u);
    EXPECT_EQ(f.protect.load(), 12u);
    EXPECT_EQ(f.gateway.load(), ip("192.168.1.1"));
    if (LogCapture::active()) {
        // The old half shows the fixture's starting state: index 0 and no gateway.
        EXPECT_EQ(LogCapture::lines_with("Windows physical route cache refreshed reason=prepare_tun_egress "
                                         "ifidx 0->12 gw None->Some(192.168.1.1)")
                      .size(),
                  1u);
    }

    LogCapture::clear();
    // The table is the same and only the reason differs, which must not count as a change.
    refresh_physical_route_cache(f.system, f.net().physical, "bypass_routes");
    if (LogCapture::active()) {
        EXPECT_TRUE(LogCapture::lines_with("physical route").empty()) << "nothing changed";
    }

    // A PPP-style default: the index moves, the gateway goes.
    f.system.table = {row("0.0.0.0", 0, "0.0.0.0", 5, 0)};
    LogCapture::clear();
    refresh_physical_route_cache(f.system, f.net().physical, "bypass_routes");
    EXPECT_EQ(f.direct.load(), 5u);
    EXPECT_FALSE(f.gateway.load());
    if (LogCapture::active()) {
        EXPECT_EQ(LogCapture::lines_with("ifidx 12->5 gw Some(192.168.1.1)->None").size(), 1u);
    }
}

TEST(PhysicalRoute, RefreshThatFindsNothingUsableKeepsTheValues) {
    struct Case {
        const char* name;
        std::vector<Ipv4Route> rows;
        bool unreadable;
        // Searched for as a part of the logged line, so a case may give just its tail.
        const char* line;
    };
    const std::vector<Case> cases{
        {"tunnel routes only",
         {row("0.0.0.0", 1, "0.0.0.0", 7, 0), row("128.0.0.0", 1, "0.0.0.0", 7, 0)},
         false,
         "Windows physical route refresh skipped reason=r old_ifidx=3 old_gw=Some(10.0.0.1): no physical "
         "default route"},
        {"unreadable table", {}, true, "old_ifidx=3 old_gw=Some(10.0.0.1): no physical default route"},
        {"interface 0",
         {row("0.0.0.0", 0, "192.168.1.1", 0, 0)},
         false,
         "Windows physical route refresh skipped reason=r old_ifidx=3 old_gw=Some(10.0.0.1): default ifidx "
         "is 0"},
    };
    for (const auto& c : cases) {
        TunNetFixture f;
        // The starting values are neither zero nor empty, so keeping them can be told apart from
        // resetting them.
        f.direct.store(3);
        f.protect.store(3);
        f.gateway.store(ip("10.0.0.1"));
        f.system.table = c.rows;
        f.system.unreadable = c.unreadable;
        LogCapture::clear();
        refresh_physical_route_cache(f.system, f.net().physical, "r");
        EXPECT_EQ(f.direct.load(), 3u) << c.name;
        EXPECT_EQ(f.protect.load(), 3u) << c.name;
        EXPECT_EQ(f.gateway.load(), ip("10.0.0.1")) << c.name;
        if (LogCapture::active()) {
            EXPECT_EQ(LogCapture::lines_with(c.line).size(), 1u) << c.name;
        }
    }
}

}  // namespace
