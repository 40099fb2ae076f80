// The drop recorder, the sniff gate, and the stand-in that takes the UDP channel's packets.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/tun/sniff_gate.hpp"
#include "engine/tun/tun_counters.hpp"
#include "engine/tun/udp_forwarder_unavailable.hpp"

namespace tessel::engine::tun {
namespace {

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
    c.reset();
    EXPECT_EQ(c.pump_drop.load(), 0u);
    EXPECT_EQ(c.tun_write_stall_ms.load(), 0u);
    EXPECT_EQ(c.last_pump_drop.get(), "");
}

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
    EXPECT_EQ(static_cast<int>(SniffGate::NoGeoip), 1);
    EXPECT_EQ(static_cast<int>(SniffGate::OtherPort), 2);
}

TEST(UdpForwarderUnavailable, CountsEachPacketAndEndsWhenTheChannelCloses) {
    auto [sender, receiver] = make_udp_channel(8);
    TunCounters counters;
    boost::asio::io_context io;
    bool ended = false;
    boost::asio::co_spawn(
        io,
        [&, rx = std::move(receiver)]() mutable -> boost::asio::awaitable<void> {
            co_await udp_forwarder_unavailable_loop(std::move(rx), counters);
            ended = true;
        },
        boost::asio::detached);
    ASSERT_EQ(sender.try_send(Packet(30, 1)), UdpChannel::TrySend::Sent);
    ASSERT_EQ(sender.try_send(Packet(30, 2)), UdpChannel::TrySend::Sent);
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ended);
    sender.reset();
    io.restart();
    io.run();
    EXPECT_TRUE(ended);
    EXPECT_EQ(counters.pump_drop.load(), 2u);
    EXPECT_EQ(counters.last_pump_drop.get(), "udp_forwarder_unavailable");
}

}  // namespace
}  // namespace tessel::engine::tun
