/*
 * Runs the route setup, the firewall rule and their undo against a fake machine, then compares its
 * routing table, netsh commands and log lines with expected texts. Configuring writes each change
 * to a record on disk, and the cleanup, the recovery at the next start and the undo from another
 * process all work from that record. The tests therefore configure first, sometimes make an undo
 * fail or leave the cleanup out, and then check that the machine's own routes are back and the
 * record is gone. Failure cases use a new fixture for each row so that counts do not add up across
 * rows.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/tun/net_setup.hpp"
#include "engine/tun/tun_cleanup.hpp"
#include "fake_system.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace tun_test;
using tessel::engine::tun::cleanup_tun_routes;
using tessel::engine::tun::configure_routes;
using tessel::engine::tun::DynamicBypassTable;
using tessel::engine::tun::public_resolver_addresses;
using testing_support::LogCapture;

// The expected route texts spell this index out as if=7, so the two must change together.
constexpr std::uint32_t kAdapter = 7;

// Builds the expected host routes from the same resolver list the setup uses, in its order, so a
// changed list needs no edit here.
std::vector<std::string> host_route_adds(const char* gateway, int ifindex) {
    std::vector<std::string> out;
    for (const auto& a : public_resolver_addresses())
        out.push_back(fmt::format("add {}/32 via {} if={} metric=1", a.to_string(), gateway, ifindex));
    return out;
}

// A machine with a physical default route, a LAN route of its own for 10.0.0.0/8 on another
// interface and a split route another program left on its own interface.
class NetSetup : public ::testing::Test {
  protected:
    void SetUp() override {
        f.system.table = {row("0.0.0.0", 0, "192.168.1.1", 2, 100), row("10.0.0.0", 8, "10.8.0.1", 4, 50),
                          row("0.0.0.0", 1, "10.8.0.1", 4, 5)};
        before = f.system.table;
        // The capture is shared by all tests in the process, so old lines would spoil the exact
        // counts.
        LogCapture::clear();
    }
    std::size_t logged(std::string_view line) { return LogCapture::lines_with(line).size(); }
    std::vector<std::string> table_texts() {
        std::vector<std::string> out;
        for (const auto& r : f.system.table)
            out.push_back(text_of(r));
        return out;
    }

    // Must be declared before net, which is built from it.
    TunNetFixture f;
    tessel::engine::tun::TunNet net = f.net();
    DynamicBypassTable bypass;
    // The table as it was before any setup, against which each undo is measured.
    std::vector<Ipv4Route> before;
};

TEST_F(NetSetup, FullConfigurationAndItsExactUndo) {
    // The list holds a duplicate and a host name on purpose. The address gets one route although
    // it is logged twice, the name gets none, and the summary line still counts three entries as
    // given.
    ASSERT_TRUE(configure_routes(net, {"203.0.113.7", "node.example", "203.0.113.7"}, kAdapter, 1400));
    tessel::engine::tun::install_systemtcp_firewall_rule(net, 40000);

    std::vector<std::string> expected{
        "add 172.19.0.2/32 on-link if=7 metric=1",
        "add 0.0.0.0/1 on-link if=7 metric=0",
        "add 128.0.0.0/1 on-link if=7 metric=0",
        "add 172.16.0.0/12 via 192.168.1.1 if=2 metric=1",
        "add 192.168.0.0/16 via 192.168.1.1 if=2 metric=1",
        "add 169.254.0.0/16 via 192.168.1.1 if=2 metric=1",
        "add 203.0.113.7/32 via 192.168.1.1 if=2 metric=1",
    };
    for (auto& line : host_route_adds("192.168.1.1", 2))
        expected.push_back(line);
    EXPECT_EQ(f.system.changes, expected) << "nothing of the machine's own is deleted or re-added";
    // Both indexes come from the physical default route, on interface 2, and not from the adapter
    // or the other program's interface.
    EXPECT_EQ(f.direct.load(), 2u);
    EXPECT_EQ(f.protect.load(), 2u);
    EXPECT_EQ(f.gateway.load(), ip("192.168.1.1"));
    EXPECT_EQ(f.system.mtus_set, (std::vector<std::uint32_t>{1400}));

    // The rule is deleted by name before it is added, so installing it again does not pile up
    // rules of the same name.
    const std::vector<std::vector<std::string>> commands{
        {"interface", "ipv4", "set", "dnsservers", "name=Ovra", "source=static", "address=172.19.0.2",
         "register=none", "validate=no"},
        {"advfirewall", "firewall", "delete", "rule", "name=BrenlowCore SystemTCP"},
        {"advfirewall", "firewall", "add", "rule", "name=BrenlowCore SystemTCP", "dir=in", "action=allow",
         "protocol=TCP", "localip=172.19.0.1", "remoteip=172.19.0.2", "localport=40000", "profile=any",
         "enable=yes"},
    };
    EXPECT_EQ(f.system.commands, commands);

    if (LogCapture::active()) {
        for (const char* line :
             {"Configuring routes (mtu=1400)...", "TUN MTU set to 1400", "TUN interface index: 7",
              "Physical interface index for direct: 2", "SystemTCP peer route: 172.19.0.2/32 on-link via TUN",
              "TUN DNS set to 172.19.0.2 (Ok.)", "Routes configured (gw=192.168.1.1, 3 server IPs)",
              "SystemTCP firewall rule installed: port=40000 (Ok.)"})
            EXPECT_EQ(logged(line), 1u) << line;
        EXPECT_EQ(logged("Bypass route: 203.0.113.7 via 192.168.1.1 (metric 1)"), 2u);
    }

    // Emptied so that the checks below see only what the cleanup does.
    f.system.changes.clear();
    f.system.commands.clear();
    cleanup_tun_routes(net, bypass);
    // One deletion for each added route. The two /1 routes together cover all of IPv4 and win over
    // the default route by their longer prefix, so once they are gone traffic follows the physical
    // default again while the rest is taken down.
    ASSERT_EQ(f.system.changes.size(), expected.size());
    EXPECT_EQ(f.system.changes[0], "del 0.0.0.0/1 on-link if=7 metric=0") << "the split routes go first";
    EXPECT_EQ(f.system.changes[1], "del 128.0.0.0/1 on-link if=7 metric=0");
    EXPECT_EQ(table_texts(),
              (std::vector<std::string>{text_of(before[0]), text_of(before[1]), text_of(before[2])}))
        << "the machine's own routes are all still there";
    EXPECT_EQ(f.system.commands,
              (std::vector<std::vector<std::string>>{
                  {"advfirewall", "firewall", "delete", "rule", "name=BrenlowCore SystemTCP"}}));
    EXPECT_EQ(f.system.restored_dns, (std::vector<std::string>{"Ovra"}));
    // A record with nothing left to undo is removed from disk, so its presence means that work
    // remains.
    EXPECT_FALSE(std::filesystem::exists(f.changes.file()));

    f.system.changes.clear();
    cleanup_tun_routes(net, bypass);
    EXPECT_TRUE(f.system.changes.empty()) << "a second cleanup has nothing left to undo";
    // The closing line is logged even when there was nothing to undo, hence two in total.
    if (LogCapture::active()) {
        EXPECT_EQ(logged("Routes cleaned up"), 2u);
    }
}

TEST_F(NetSetup, MtuIsClampedAndLoggedClamped) {
    // The MTU is held between 576 and 1500, both included: 575 rises to 576, 9000 drops to 1500
    // and 1350 passes unchanged. The log shows the applied value, not the requested one.
    const std::vector<std::pair<std::uint16_t, std::uint32_t>> cases{
        {0, 576}, {575, 576}, {1350, 1350}, {9000, 1500}};
    for (const auto& [requested, applied] : cases) {
        TunNetFixture g;
        auto n = g.net();
        LogCapture::clear();
        ASSERT_TRUE(configure_routes(n, {}, kAdapter, requested));
        EXPECT_EQ(g.system.mtus_set, (std::vector<std::uint32_t>{applied})) << requested;
        if (LogCapture::active()) {
            EXPECT_EQ(logged(fmt::format("Configuring routes (mtu={})...", applied)), 1u) << requested;
        }
    }
}

TEST_F(NetSetup, FailuresThatDoNotStopTheConfiguration) {
    // An address that is already there is accepted, unlike code 87 for the same call, which ends
    // the setup in the test of fatal failures.
    f.system.address_code = platform::NetConfig::kObjectAlreadyExists;
    f.system.mtu = tessel::fail(tessel::ErrorKind::Other, "denied", 5);
    f.system.add_codes["172.19.0.2/32"] = 87;
    // Every netsh command now exits with 1, including the delete that comes before the add. The
    // logged failure names the add, so a failed delete does not end the installation.
    f.system.netsh = [](const std::vector<std::string>&) {
        return tessel::Result<platform::CommandOutput>(platform::CommandOutput{1, {}, {'n', 'o'}});
    };
    f.system.add_codes["172.16.0.0/12"] = 87;
    f.system.add_codes["203.0.113.7/32"] = 65;
    ASSERT_TRUE(configure_routes(net, {"203.0.113.7"}, kAdapter, 1500));
    tessel::engine::tun::install_systemtcp_firewall_rule(net, 40000);
    EXPECT_EQ(f.system.changes.size(), 2 + 2 + public_resolver_addresses().size())
        << "split routes, the other two LAN prefixes and the resolvers";
    if (LogCapture::active()) {
        // A match on part of a line is enough: the last text stops before the rule's arguments.
        for (
            const char* line :
            {"set MTU failed (continuing): GetIpInterfaceEntry failed: 5",
             "SystemTCP peer route 172.19.0.2/32 failed: CreateIpForwardEntry2 dest=172.19.0.2/32 failed: 87",
             "TUN DNS setup failed (continuing): netsh interface ipv4 set dnsservers name=Ovra source=static "
             "address=172.19.0.2 register=none validate=no failed status=exit code: 1 stdout= stderr=no",
             "LAN bypass route 172.16.0.0/12 failed: CreateIpForwardEntry2 dest=172.16.0.0/12 failed: 87",
             "Server bypass 203.0.113.7 failed: CreateIpForwardEntry2 dest=203.0.113.7/32 failed: 65",
             "SystemTCP firewall rule install failed for port 40000: netsh advfirewall firewall add rule"})
            EXPECT_EQ(logged(line), 1u) << line;
    }
    // Netsh works again, so the cleanup can take back what was recorded under the failing one.
    f.system.netsh = [](const std::vector<std::string>&) {
        return tessel::Result<platform::CommandOutput>(platform::CommandOutput{0, {}, {}});
    };
    f.system.commands.clear();
    cleanup_tun_routes(net, bypass);
    // The rule is in the record although its add failed. If only successful adds were recorded, a
    // rule that was made in spite of the error would stay behind.
    EXPECT_EQ(f.system.commands.size(), 1u) << "the rule that may have been half made is still deleted";
    EXPECT_EQ(f.system.table.size(), before.size());
}

TEST_F(NetSetup, FatalFailuresStopAtOnce) {
    struct Case {
        const char* name;
        std::function<void(FakeSystem&)> arrange;
        const char* error;
        // Counts the routes successfully added before the failure: 1 is the peer route alone, 2 is
        // the peer route and the first split route.
        std::size_t routes_added;
    };
    const std::vector<Case> cases{
        {"address", [](FakeSystem& s) { s.address_code = 87; }, "CreateUnicastIpAddressEntry failed: 87", 0},
        {"adapter lookup", [](FakeSystem& s) { s.ovra_index.reset(); },
         "Wintun adapter 'Ovra' not found via GetAdaptersAddresses", 0},
        {"first split route", [](FakeSystem& s) { s.add_codes["0.0.0.0/1"] = 87; },
         "CreateIpForwardEntry2 dest=0.0.0.0/1 failed: 87", 1},
        {"second split route", [](FakeSystem& s) { s.add_codes["128.0.0.0/1"] = 17; },
         "CreateIpForwardEntry2 dest=128.0.0.0/1 failed: 17", 2},
    };
    for (const auto& c : cases) {
        TunNetFixture g;
        g.system.table = before;
        // The fault has to be in place before configure_routes runs, and each case sets just one
        // so that the error text can be tied to it.
        c.arrange(g.system);
        auto n = g.net();
        auto r = configure_routes(n, {"203.0.113.7"}, kAdapter, 1500);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text, c.error) << c.name;
        EXPECT_EQ(g.system.changes.size(), c.routes_added) << c.name << ": nothing after the failure";
        // The start's undo takes back what was applied before the failure.
        cleanup_tun_routes(n, bypass);
        // The record covers a setup that stopped halfway, so the ordinary cleanup works after a
        // failure at any of these points.
        EXPECT_EQ(g.system.table.size(), before.size()) << c.name;
        EXPECT_TRUE(g.changes.entries().empty()) << c.name;
    }
}

// LAN, server and resolver routes need a next hop. Without one only the three on-link routes
// through the adapter are added, and the setup still succeeds.
TEST_F(NetSetup, WithoutAUsableGatewayNoBypassRouteIsAdded) {
    struct Case {
        const char* name;
        std::vector<Ipv4Route> table;
        std::uint32_t direct_after;
        bool gateway_after;
        const char* line;
    };
    // An on-link default still names an interface, so the indexes move to 9 while the gateway is
    // cleared. With no default at all, the stored 3 and the old gateway are left as they were.
    const std::vector<Case> cases{
        {"on-link default",
         {row("0.0.0.0", 0, "0.0.0.0", 9, 0)},
         9,
         false,
         "Physical default route has on-link gateway 0.0.0.0; host-route bypass disabled, direct sockets use "
         "ifidx=9"},
        {"no default",
         {},
         3,
         true,
         "No physical default route found; Windows TUN direct/bypass may be unavailable"},
    };
    for (const auto& c : cases) {
        TunNetFixture g;
        // Values stored beforehand make it possible to tell a field left alone from one that was
        // cleared or overwritten.
        g.direct.store(3);
        g.protect.store(3);
        g.gateway.store(ip("10.0.0.1"));
        g.system.table = c.table;
        auto n = g.net();
        LogCapture::clear();
        ASSERT_TRUE(configure_routes(n, {"203.0.113.7"}, kAdapter, 1500)) << c.name;
        EXPECT_EQ(g.system.changes, (std::vector<std::string>{"add 172.19.0.2/32 on-link if=7 metric=1",
                                                              "add 0.0.0.0/1 on-link if=7 metric=0",
                                                              "add 128.0.0.0/1 on-link if=7 metric=0"}))
            << c.name;
        EXPECT_EQ(g.direct.load(), c.direct_after) << c.name;
        EXPECT_EQ(g.protect.load(), c.direct_after) << c.name;
        EXPECT_EQ(g.gateway.load().has_value(), c.gateway_after) << c.name;
        if (LogCapture::active()) {
            EXPECT_EQ(logged(c.line), 1u) << c.name;
            EXPECT_EQ(
                logged("No usable non-zero default gateway found, LAN/server/DNS host-route bypass skipped"),
                1u)
                << c.name;
        }
    }
}

TEST_F(NetSetup, NextStartUndoesWhatAKilledRunLeft) {
    ASSERT_TRUE(configure_routes(net, {"203.0.113.7"}, kAdapter, 1500));
    tessel::engine::tun::install_systemtcp_firewall_rule(net, 40000);
    // A lease taken while running: its route is in the record like the others.
    DynamicBypassTable wired{tessel::engine::tun::bypass_route_ops(net)};
    (void)wired.acquire({"198.51.100.9"});
    // Taken after the lease, so the count includes its route as well.
    const auto left = f.changes.entries().size();
    // Killed here: no cleanup. The next process reads the record from the state folder and
    // meets the same machine, with the routes of the killed run still in place.
    FakeSystem machine;
    machine.table = f.system.table;
    // A new log object on the same path has to find the entries on disk, since it shares no memory
    // with the one that wrote them.
    tessel::engine::tun::TunChangeLog record(f.changes.file());
    ASSERT_EQ(record.entries().size(), left);
    // Left empty as in a new process, which shows that the recovery needs neither the interface
    // indexes nor the gateway of the earlier run.
    tessel::ovra::InterfaceIndex d, p;
    tessel::engine::tun::PhysicalGateway gw;
    tessel::engine::tun::TunNet next{machine, record, {d, p, gw}};

    LogCapture::clear();
    EXPECT_EQ(tessel::engine::tun::recover_tun_leftovers(next), left);
    ASSERT_EQ(machine.table.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(text_of(machine.table[i]), text_of(before[i]));
    EXPECT_EQ(machine.restored_dns, (std::vector<std::string>{"Ovra"}));
    // Only the firewall rule is undone through netsh; the resolver setting goes back through a
    // separate call, seen in restored_dns.
    EXPECT_EQ(machine.commands,
              (std::vector<std::vector<std::string>>{
                  {"advfirewall", "firewall", "delete", "rule", "name=BrenlowCore SystemTCP"}}));
    EXPECT_FALSE(std::filesystem::exists(f.changes.file()));
    EXPECT_EQ(tessel::engine::tun::recover_tun_leftovers(next), 0u) << "nothing twice";
}

}  // namespace

namespace {

TEST_F(NetSetup, AnUndoThatFailsKeepsItsRecordForTheNextStart) {
    using tessel::engine::tun::TunChange;
    ASSERT_TRUE(configure_routes(net, {"203.0.113.7"}, kAdapter, 1500));
    tessel::engine::tun::install_systemtcp_firewall_rule(net, 40000);
    const auto made = f.changes.entries().size();

    // The split route, the firewall rule and the resolver cannot be undone this time.
    f.system.delete_codes["0.0.0.0/1"] = 1;
    // Each of the three kinds of undo fails in its own way: the route by an error code, the
    // resolver by an error result, the rule by the exit code of netsh.
    f.system.dns_restore = tessel::fail(tessel::ErrorKind::Other, "resolver file busy");
    f.system.netsh = [](const std::vector<std::string>& args) {
        // The verb is the third argument in the commands used here, so only the rule's deletion
        // fails.
        if (args[2] == "delete")
            return tessel::Result<platform::CommandOutput>(platform::CommandOutput{1, {}, {'d', 'e', 'n', 'i', 'e', 'd'}});
        return tessel::Result<platform::CommandOutput>(platform::CommandOutput{0, {'O', 'k', '.'}, {}});
    };
    cleanup_tun_routes(net, bypass);
    std::vector<std::string> kept;
    // Entries for routes are shown by their route text and the others by name, so that one list
    // can show exactly what stayed.
    for (const auto& c : f.changes.entries())
        kept.push_back(c.kind == TunChange::Kind::Route ? "route " + text_of(c.route) : c.name);
    // Everything else was undone and left the record: one failed undo neither stops the others nor
    // keeps their entries.
    EXPECT_EQ(kept, (std::vector<std::string>{"Ovra", "route 0.0.0.0/1 on-link if=7 metric=0", "BrenlowCore SystemTCP"}));
    EXPECT_TRUE(std::filesystem::exists(f.changes.file())) << "the next process reads them";
    if (LogCapture::active()) {
        EXPECT_EQ(logged("TUN change kept for the next start: "), 3u);
    }

    // The next start succeeds with them; a rule that is gone by then counts as undone.
    f.system.delete_codes.clear();
    f.system.dns_restore = {};
    // Netsh exits with 1 here just as it did for the denied delete. What differs is the text on
    // standard output, so the exit code alone cannot decide whether the rule is gone.
    f.system.netsh = [](const std::vector<std::string>&) {
        const std::string none = "\nNo rules match the specified criteria.\n";
        return tessel::Result<platform::CommandOutput>(
            platform::CommandOutput{1, std::vector<std::uint8_t>(none.begin(), none.end()), {}});
    };
    tessel::engine::tun::TunChangeLog record(f.changes.file());
    tessel::engine::tun::TunNet next{f.system, record, {f.direct, f.protect, f.gateway}};
    EXPECT_EQ(tessel::engine::tun::recover_tun_leftovers(next), 3u);
    // Guards against an empty proof: more than three changes were made, so the first cleanup did
    // undo some of them.
    EXPECT_LT(3u, made);
    EXPECT_TRUE(record.entries().empty());
    EXPECT_FALSE(std::filesystem::exists(record.file()));
    EXPECT_EQ(table_texts().size(), before.size());
}

}  // namespace

namespace {

// The app undoes the record of its tessel once that tessel has ended, and never while the run
// that writes it still goes on.
// A run in a process of its own, which holds the record until it is told to end.
class RunningElsewhere {
  public:
    // Returns only after the child has reported over the first pipe whether it got the hold, so
    // the test does not race with it. If a pipe or the fork fails, held() stays false.
    explicit RunningElsewhere(const std::filesystem::path& record) {
        int ready[2], end[2];
        if (::pipe(ready) != 0 || ::pipe(end) != 0) return;
        pid_ = ::fork();
        // The child closes its copy of the second pipe's write end. If it kept that copy, its
        // blocking read would not see end of file when the parent closes the other, and end()
        // would wait for ever.
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(end[1]);
            // The hold lives until the child exits. It leaves with _exit, which runs no
            // destructors or exit handlers, so the test framework copied by the fork does nothing
            // there and the hold ends with the process, as in a run that was killed.
            const auto hold = tessel::engine::tun::TunRecordHold::try_take(record);
            char c = hold ? '1' : '0';
            (void)!::write(ready[1], &c, 1);
            (void)!::read(end[0], &c, 1);
            ::_exit(0);
        }
        char c = 0;
        held_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c == '1';
        end_ = end[1];
        for (int fd : {ready[0], ready[1], end[0]})
            ::close(fd);
    }
    ~RunningElsewhere() { end(); }
    bool held() const { return held_; }
    // Closing the pipe wakes the child, and waiting for its exit ensures that the hold is gone on
    // return. Resetting the pid makes a second call, such as the one from the destructor, do
    // nothing.
    void end() {
        if (pid_ <= 0) return;
        ::close(end_);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    // Write end of the pipe the child waits on; the other three ends are closed in the
    // constructor.
    int end_ = -1;
    bool held_ = false;
};

TEST_F(NetSetup, AnotherProcessUndoesARecordOnlyWhenNoLiveRunHoldsIt) {
    using tessel::engine::tun::undo_tun_record;
    RunningElsewhere running(f.changes.file());
    ASSERT_TRUE(running.held());
    // The child only holds the record. The entries in it are written by this process, through the
    // fixture's own log.
    ASSERT_TRUE(configure_routes(net, {"203.0.113.7"}, kAdapter, 1500));
    tessel::engine::tun::install_systemtcp_firewall_rule(net, 40000);
    const auto made = f.changes.entries().size();
    FakeSystem machine;
    machine.table = f.system.table;

    auto busy = undo_tun_record(machine, f.changes.file());
    // A held record is not an error: the call succeeds, reports held_elsewhere and touches neither
    // the machine nor the file.
    ASSERT_TRUE(busy);
    EXPECT_TRUE(busy->held_elsewhere);
    EXPECT_EQ(machine.table.size(), f.system.table.size()) << "a live run's routes stay";
    EXPECT_TRUE(machine.restored_dns.empty());
    EXPECT_TRUE(std::filesystem::exists(f.changes.file()));

    running.end();  // the run ended without its cleanup
    auto undone = undo_tun_record(machine, f.changes.file());
    ASSERT_TRUE(undone);
    EXPECT_FALSE(undone->held_elsewhere);
    // The number found and the number undone are reported apart; they are equal here because no
    // undo fails.
    EXPECT_EQ(undone->recorded, made);
    EXPECT_EQ(undone->undone, made);
    ASSERT_EQ(machine.table.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(text_of(machine.table[i]), text_of(before[i]));
    EXPECT_EQ(machine.restored_dns, (std::vector<std::string>{"Ovra"}));
    EXPECT_FALSE(std::filesystem::exists(f.changes.file()));

    auto again = undo_tun_record(machine, f.changes.file());
    // A record that no longer exists is also a success, with nothing recorded.
    ASSERT_TRUE(again);
    EXPECT_EQ(again->recorded, 0u);
}

}  // namespace
