/*
 * Exercises the record of changes made to the machine's network settings, and the route functions
 * that write to it. Entries are turned into text, parsed back and kept in a file, while the route
 * functions work on a fake system. Their effect is read from three places: the fake route table,
 * the list of calls the system saw, and the record. The record has to hold just the routes that
 * were really added, because a replacement relies on it to tell its own route from another
 * program's.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "engine/tun/change_log.hpp"
#include "engine/tun/routes.hpp"
#include "fake_system.hpp"

namespace {

using namespace tun_test;
using tessel::engine::tun::TunChange;

TEST(ChangeRecord, FileTextRoundTripsAndDamagedLinesAreSkipped) {
    const std::vector<TunChange> changes{
        TunChange::of_route(row("0.0.0.0", 1, "0.0.0.0", 7, 0)),
        TunChange::of_route(row("10.0.0.0", 8, "192.168.1.1", 2, 1)),
        TunChange::firewall_rule("BrenlowCore SystemTCP"),
        TunChange::adapter_dns("Ovra"),
    };
    const auto text = tessel::engine::tun::format_changes(changes);
    EXPECT_EQ(tessel::engine::tun::parse_changes(text), changes);

    // The bad lines fail for different reasons: a prefix above 32, a gateway that is no address,
    // missing fields, an unknown word, and a last line without metric or line end. The line ending
    // in CRLF is valid and is the one that survives.
    const std::string damaged =
        "brenlow-tun-changes 1\n"
        "route 2 10.0.0.0/33 192.168.1.1 1\n"
        "route 2 10.0.0.0/8 nowhere 1\n"
        "route x\n"
        "something else\n"
        "route 2 172.16.0.0/12 192.168.1.1 1\r\n"
        "route 2 172.16.0.0/12 192.168.1.1";  // cut short by a crash
    const auto parsed = tessel::engine::tun::parse_changes(damaged);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(text_of(parsed[0].route), "172.16.0.0/12 via 192.168.1.1 if=2 metric=1");
    // The same kind of line is ignored when the header does not come first.
    EXPECT_TRUE(tessel::engine::tun::parse_changes("route 2 10.0.0.0/8 192.168.1.1 1\n").empty())
        << "a file without the header is not ours";
}

TEST(ChangeRecord, EveryChangeIsOnDiskAndAnEmptyRecordLeavesNoFile) {
    TunNetFixture f;
    f.changes.add(TunChange::firewall_rule("BrenlowCore SystemTCP"));
    f.changes.add(TunChange::of_route(row("10.0.0.0", 8, "192.168.1.1", 2, 1)));
    // A second log opened on the same path sees just what is on disk, so this proves that add()
    // writes at once and not when the first log is destroyed.
    tessel::engine::tun::TunChangeLog reread(f.changes.file());
    EXPECT_EQ(reread.entries(), f.changes.entries());
    f.changes.remove(TunChange::firewall_rule("BrenlowCore SystemTCP"));
    EXPECT_EQ(tessel::engine::tun::TunChangeLog(f.changes.file()).entries().size(), 1u);
    f.changes.clear();
    EXPECT_FALSE(std::filesystem::exists(f.changes.file()));
}

TEST(RoutePrimitives, AddRecordsOnlyWhatItAdded) {
    TunNetFixture f;
    auto net = f.net();
    const auto existing = row("10.0.0.0", 8, "192.168.1.1", 2, 1);
    // The identical route is already in the table, so the call succeeds without touching the
    // system.
    f.system.table = {existing};
    EXPECT_TRUE(tessel::engine::tun::add_ipv4_route(net, existing));
    EXPECT_TRUE(f.system.changes.empty());
    EXPECT_TRUE(f.changes.entries().empty()) << "a route that was already there is not ours";

    const auto added = row("172.16.0.0", 12, "192.168.1.1", 2, 1);
    EXPECT_TRUE(tessel::engine::tun::add_ipv4_route(net, added));
    EXPECT_EQ(f.changes.entries(), (std::vector<TunChange>{TunChange::of_route(added)}));

    // The fake returns this code for an add to that destination. The route came from elsewhere, so
    // the call succeeds but leaves no entry.
    f.system.add_codes["192.168.0.0/16"] = platform::NetConfig::kObjectAlreadyExists;
    EXPECT_TRUE(tessel::engine::tun::add_ipv4_route(net, row("192.168.0.0", 16, "192.168.1.1", 2, 1)))
        << "5010 is success";
    f.system.add_codes["169.254.0.0/16"] = 87;
    auto failed = tessel::engine::tun::add_ipv4_route(net, row("169.254.0.0", 16, "192.168.1.1", 2, 1));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "CreateIpForwardEntry2 dest=169.254.0.0/16 failed: 87");
    EXPECT_EQ(f.changes.entries().size(), 1u) << "neither the 5010 nor the failure is recorded";
}

// The first call finds no recorded route to the host, so it adds one beside the foreign /32. The
// second finds the recorded one through interface 2, deletes it and then adds the route through
// interface 3.
TEST(RoutePrimitives, ReplaceHostRouteMovesOnlyTheEngineOwnRoute) {
    TunNetFixture f;
    auto net = f.net();
    const auto foreign_host = row("203.0.113.7", 32, "10.0.0.1", 4, 5);
    const auto foreign_net = row("203.0.113.0", 24, "192.168.1.1", 2, 1);
    f.system.table = {foreign_host, foreign_net};
    ASSERT_TRUE(tessel::engine::tun::replace_host_route(net, 2, ip("203.0.113.7"), 32, ip("192.168.1.1")));
    ASSERT_TRUE(tessel::engine::tun::replace_host_route(net, 3, ip("203.0.113.7"), 32, ip("10.9.0.1")));
    EXPECT_EQ(f.system.changes, (std::vector<std::string>{"add 203.0.113.7/32 via 192.168.1.1 if=2 metric=1",
                                                          "del 203.0.113.7/32 via 192.168.1.1 if=2 metric=1",
                                                          "add 203.0.113.7/32 via 10.9.0.1 if=3 metric=1"}));
    // The old entry went with the old route, so a single entry is left for this destination.
    EXPECT_EQ(f.changes.routes_to(ip("203.0.113.7"), 32).size(), 1u);
    ASSERT_EQ(f.system.table.size(), 3u) << "the other program's /32 and the /24 stay";
}

}  // namespace
