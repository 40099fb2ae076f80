// The NAT table: round-robin ports, the bounded scan of a full table, and entries that live as
// long as their connection.
#include <cstdlib>

#include <gtest/gtest.h>

#include "engine/tun/nat_table.hpp"
#include "support/log_capture.hpp"

namespace tessel::engine::tun {
namespace {

using namespace std::chrono_literals;

FlowKey flow(std::uint32_t n) {
    return FlowKey{Ipv4(0x0A000000 + (n >> 16)), static_cast<std::uint16_t>(n), Ipv4(0xC0000207), 443};
}

// The function from fn() holds a pointer to this object, so the clock must stay in place and
// outlive the table that uses it.
struct ManualClock {
    Clock::time_point now = Clock::time_point{} + 1000h;
    std::function<Clock::time_point()> fn() {
        return [this] { return now; };
    }
};

TEST(NatTable, HandsOutPortsRoundRobinAndKeepsAFlowsPort) {
    ManualClock clock;
    NatTable t(clock.fn());
    EXPECT_EQ(t.lookup_or_insert(flow(1), true), 10000);
    EXPECT_EQ(t.lookup_or_insert(flow(2), true), 10001);
    clock.now += 5s;
    EXPECT_EQ(t.lookup_or_insert(flow(1), false), 10000) << "a known flow needs no SYN";
    EXPECT_EQ(t.find_by_port(10000)->last_seen, clock.now) << "refreshed";
    EXPECT_EQ(t.lookup_or_insert(flow(3), false), 0) << "an unknown flow without SYN gets no port";
    EXPECT_EQ(t.size(), 2u);

    const NatEntry* e = t.find_by_port(10001);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->flow, flow(2));
    EXPECT_EQ(t.find_by_port(10002), nullptr);
    EXPECT_EQ(to_string(flow(1)), "FlowKey { src_ip: 10.0.0.0, src_port: 1, dst_ip: 192.0.2.7, dst_port: 443 }");
}

// The range 10000 to 60000 includes both ends, so 50001 flows fill it exactly.
TEST(NatTable, WrapsAfter60000SkippingPortsInUse) {
    NatTable t;
    for (std::uint32_t i = 0; i < 50001; ++i)
        ASSERT_EQ(t.lookup_or_insert(flow(i), true), 10000 + i);
    EXPECT_EQ(t.next_port(), 10000) << "60000 handed out, the counter wrapped";

    // Free 10002 and 10004 by letting everything else stay fresh.
    ManualClock clock;
    NatTable u(clock.fn());
    for (std::uint32_t i = 0; i < 50001; ++i)
        ASSERT_NE(u.lookup_or_insert(flow(i), true), 0);
    clock.now += 121s;
    // Each lookup by port refreshes the entry, so after 121 s only the two skipped entries are
    // past the default idle limit.
    for (std::uint32_t i = 0; i < 50001; ++i)
        if (i != 2 && i != 4) (void)u.find_by_port(static_cast<std::uint16_t>(10000 + i));
    EXPECT_EQ(u.sweep(), 2u);
    // The counter stands at 10000 again; 10000 and 10001 are taken, so the scan reaches 10002. The
    // next call starts at 10003, finds it taken and gives 10004.
    EXPECT_EQ(u.lookup_or_insert(flow(60000), true), 10002);
    EXPECT_EQ(u.lookup_or_insert(flow(60001), true), 10004);
}

TEST(NatTable, AFullTableGivesNoPortAfter50000Probes) {
    testing_support::LogCapture::clear();
    NatTable t;
    for (std::uint32_t i = 0; i < 50001; ++i)
        ASSERT_NE(t.lookup_or_insert(flow(i), true), 0);
    // The scan tries 10000 to 59999 and stops one short of the whole range, which is why the
    // counter ends at 60000 and not back where it began.
    EXPECT_EQ(t.lookup_or_insert(flow(99999), true), 0);
    EXPECT_EQ(t.size(), 50001u);
    EXPECT_EQ(t.next_port(), 60000) << "50000 candidates from 10000 on";
    if (testing_support::LogCapture::active()) {
        EXPECT_EQ(testing_support::LogCapture::lines_with("NAT port exhausted (50000 attempts)").size(), 1u);
    }
}

TEST(NatTable, SweepRemovesIdleUnattachedEntriesOnly) {
    ManualClock clock;
    NatTable t(clock.fn());
    const auto kept = t.lookup_or_insert(flow(1), true);
    const auto removed = t.lookup_or_insert(flow(2), true);
    const auto held = t.lookup_or_insert(flow(3), true);
    const auto released = t.lookup_or_insert(flow(4), true);
    ASSERT_TRUE(t.attach(held));
    ASSERT_TRUE(t.attach(released));
    const auto start = clock.now;

    clock.now = start + 1ms;
    (void)t.find_by_port(kept);  // `removed` was last seen at the start
    clock.now = start + 1h;
    t.detach(released);  // the end of the connection starts its idle time

    // The clock goes back here from start + 1h. The released entry's idle time starts at the
    // detach, a moment still ahead of this sweep, so it is not idle yet and the count is 1. Had
    // attach time counted, the sweep would also have taken it.
    clock.now = start + 1ms + 120s;
    EXPECT_EQ(t.sweep(), 1u);
    EXPECT_NE(t.find_by_port(kept), nullptr) << "idle exactly 120 s is kept";
    EXPECT_EQ(t.find_by_port(removed), nullptr) << "idle 120.001 s is removed";
    EXPECT_EQ(t.lookup_or_insert(flow(2), false), 0) << "gone from both maps";

    // By now both the kept and the released entries have been idle for hours, so only the attached
    // one survives.
    clock.now = start + 10h;
    t.sweep();
    EXPECT_NE(t.find_by_port(held), nullptr) << "an attached entry lives however long its connection is silent";
    EXPECT_EQ(t.find_by_port(released), nullptr);
    EXPECT_EQ(t.size(), 1u);
}

TEST(NatTable, AGivenIdleLimitReplacesTheDefault) {
    ManualClock clock;
    NatTable t(clock.fn(), 2s);
    const auto idle = t.lookup_or_insert(flow(1), true);
    const auto held = t.lookup_or_insert(flow(2), true);
    ASSERT_TRUE(t.attach(held));
    clock.now += 2s;
    // The sweep count is checked without a lookup by port, since a lookup would refresh the entry
    // and restart its idle time.
    EXPECT_EQ(t.sweep(), 0u) << "idle exactly the limit is kept";
    clock.now += 1ms;
    EXPECT_EQ(t.sweep(), 1u);
    EXPECT_EQ(t.find_by_port(idle), nullptr);
    EXPECT_NE(t.find_by_port(held), nullptr);
}

TEST(NatTable, TimingFromTheEnvironment) {
    // A null pointer means the variable is unset. Only a plain positive decimal number of
    // milliseconds is taken; zero, a sign, a leading blank, trailing letters or a number too large
    // for 64 bits leave the default in place.
    const struct {
        const char* sweep;
        const char* idle;
        std::chrono::milliseconds want_sweep, want_idle;
    } cases[] = {
        {nullptr, nullptr, kNatSweepInterval, kNatIdleLimit},
        {"500", "1500", 500ms, 1500ms},
        {"", "0", kNatSweepInterval, kNatIdleLimit},
        {"-5", "12x", kNatSweepInterval, kNatIdleLimit},
        {" 7", "99999999999999999999", kNatSweepInterval, kNatIdleLimit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.sweep ? c.sweep : "unset") << " / " << (c.idle ? c.idle : "unset"));
        // Both variables are set or removed on each pass, so no value from the case before leaks
        // in. The first pair names its type because the element type of the list is deduced from
        // it alone.
        for (auto [name, value] : {std::pair{"BRENLOW_TUN_NAT_SWEEP_MS", c.sweep}, {"BRENLOW_TUN_NAT_IDLE_MS", c.idle}}) {
            if (value)
                ::setenv(name, value, 1);
            else
                ::unsetenv(name);
        }
        const auto timing = nat_timing_from_environment();
        EXPECT_EQ(timing.sweep_interval, c.want_sweep);
        EXPECT_EQ(timing.idle_limit, c.want_idle);
    }
    ::unsetenv("BRENLOW_TUN_NAT_SWEEP_MS");
    ::unsetenv("BRENLOW_TUN_NAT_IDLE_MS");
}

}  // namespace
}  // namespace tessel::engine::tun
