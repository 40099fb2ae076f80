// The drop recorder and the sniff gate.
#include <gtest/gtest.h>

#include "engine/tun/sniff_gate.hpp"
#include "engine/tun/tun_counters.hpp"

namespace tessel::engine::tun {
namespace {

// Drops add up while the reason is overwritten. For the write waits, 2500 + 700 gives the sum 3200
// and the maximum stays 2500. The stall value 2000 is both the later and the larger of the two.
TEST(TunCounters, TheDropCountGrowsAndTheLatestReasonStays) {
    TunCounters c;
    c.record_pump_drop("udp_fwd_full");
    c.record_pump_drop("tun_write_refused");
    EXPECT_EQ(c.pump_drop.load(), 2u);
    EXPECT_EQ(c.last_pump_drop.get(), "tun_write_refused");

    c.record_tun_write_wait(2500, 1000);
    c.record_tun_write_wait(700, 2000);
    EXPECT_EQ(c.tun_write_waits.load(), 2u);
    EXPECT_EQ(c.tun_queue_wait_us.load(), 3200u);
    EXPECT_EQ(c.tun_write_wait_max_us.load(), 2500u);
    EXPECT_EQ(c.tun_write_stall_ms.load(), 2000u);
    // A reset has to empty the reason as well as the numbers.
    c.reset();
    EXPECT_EQ(c.pump_drop.load(), 0u);
    EXPECT_EQ(c.tun_write_stall_ms.load(), 0u);
    EXPECT_EQ(c.last_pump_drop.get(), "");
}

// Missing geoip outweighs the port: 8444 gives NoGeoip without it and OtherPort with it.
TEST(SniffPortGate, WebPortsWithGeoipOnly) {
    const struct {
        std::uint16_t port;
        bool geoip;
        SniffGate gate;
    } cases[] = {
        {80, true, SniffGate::Allowed},     {443, true, SniffGate::Allowed},    {8080, true, SniffGate::Allowed},
        {8081, true, SniffGate::Allowed},   {8443, true, SniffGate::Allowed},   {8880, true, SniffGate::Allowed},
        {8444, true, SniffGate::OtherPort}, {22, true, SniffGate::OtherPort},   {0, true, SniffGate::OtherPort},
        {443, false, SniffGate::NoGeoip},   {8444, false, SniffGate::NoGeoip},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sniff_port_gate(c.port, c.geoip), c.gate) << c.port << " geoip=" << c.geoip;
    // The numeric values are pinned, so reordering the enumerators or inserting one before them
    // fails here.
    EXPECT_EQ(static_cast<int>(SniffGate::NoGeoip), 1);
    EXPECT_EQ(static_cast<int>(SniffGate::OtherPort), 2);
}

}  // namespace
}  // namespace tessel::engine::tun
