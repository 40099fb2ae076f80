// The pump's per-packet decisions: what is dropped, what goes to the UDP forwarder, what the
// NAT rewrites and how the listener's answers come back.
#include <gtest/gtest.h>

#include "engine/tun/pump.hpp"
#include "support/log_capture.hpp"
#include "tun_test_support.hpp"

namespace tessel::engine::tun {
namespace {

using namespace tun_test;
using testing_support::LogCapture;

// Destination port of rewritten outbound segments, and the source port by which an answer from the
// TUN address is recognised.
constexpr std::uint16_t kListener = 40123;

// A pump with its channels, a NAT table of its own and a DNS step that answers every A and
// AAAA question with an empty message of its own making.
struct PumpRig {
    // The default clock stands still at second 1000, so a rig that does not pass its own clock
    // never reaches a second warning period.
    explicit PumpRig(std::function<std::uint64_t()> seconds = [] { return std::uint64_t{1000}; })
        : nat_full(std::move(seconds)) {
        auto [w, wr] = make_writer_channel(64);
        // Four places are few enough for a test to fill the channel with a short loop.
        auto [u, ur] = make_udp_channel(4);
        writer_rx = std::move(wr);
        udp_rx = std::move(ur);
        context->nat = nat;
        context->port = kListener;
        dns = std::make_shared<TunDnsResponder>(
            [this](ByteView m) -> TunDnsFirstStep {
                asked.fetch_add(1);
                // Keeps at most the first 12 bytes, the length of a DNS header; the minimum stops
                // a shorter message from being read past its end.
                return {Bytes(m.begin(), m.begin() + std::min<std::size_t>(m.size(), 12)), {}};
            },
            w, counters, TunDnsLimits{1, 8});
        // The responder above is given w before it is moved into the pump. In the other order it
        // would receive a sender that had already been emptied.
        pump.emplace(context, std::move(w), std::move(u), counters, dns, nat_full);
    }
    // The responder's callback captures this and touches asked, so pump and responder are let go
    // while the other members still exist.
    ~PumpRig() {
        pump.reset();
        dns.reset();
    }

    // Does not wait: handle() has queued its output by the time it returns, so an empty result
    // means that nothing was sent.
    std::optional<Packet> out() { return writer_rx.try_recv(); }
    std::optional<Packet> udp() { return udp_rx.try_recv(); }

    std::shared_ptr<NatTable> nat = std::make_shared<NatTable>();
    std::shared_ptr<PumpContext> context = std::make_shared<PumpContext>();
    TunCounters counters;
    OncePerSecond nat_full;
    std::atomic<int> asked{0};
    WriterReceiver writer_rx;
    UdpReceiver udp_rx;
    std::shared_ptr<TunDnsResponder> dns;
    std::optional<PacketPump> pump;
};

// The default port is not 53, which keeps these datagrams away from the DNS step.
Packet udp_to(Addr dst, std::uint16_t port = 9000, std::vector<std::uint8_t> payload = {1, 2, 3}) {
    return build(PacketSpec{.dst = dst, .dport = port, .protocol = 17, .payload = std::move(payload)});
}

// The drops fall into two groups, told apart by pump_in. Packets that fail the IP checks, TCP
// fragments, other protocols and a UDP packet with a cut header leave it at 0, while TCP that is
// dropped later has already been counted. None of them reaches pump_drop.
TEST(PacketPump, DropsWhatItCannotHandle) {
    Packet ipv6(60, 0);
    // At 60 bytes the packet is long enough, so its version nibble, 6, is what rules it out.
    ipv6[0] = 0x60;
    Packet short_header = build(PacketSpec{});
    short_header[0] = 0x44;  // header length 16
    Packet long_header = build(PacketSpec{});
    long_header[0] = 0x4F;   // 60 bytes claimed, 40 delivered
    Packet short_total = build(PacketSpec{});
    // build() gave a total length of 40, so the high byte is 0 and this byte alone sets the field.
    short_total[3] = 19;     // total length below the header
    Packet cut = build(PacketSpec{.payload = std::vector<std::uint8_t>(20, 1)});
    cut.resize(cut.size() - 1);  // the total length says one byte more than arrived
    Packet tcp39 = build(PacketSpec{});
    tcp39.resize(39);
    // The length field is lowered together with the size, so the missing byte of the TCP header
    // (20 + 20 = 40) is the reason for the drop. The UDP packet below does the same with 20 + 7 =
    // 27.
    tcp39[3] = 39;
    Packet udp7 = udp_to({192, 0, 2, 8});
    udp7.resize(27);
    udp7[3] = 27;

    const struct {
        const char* name;
        Packet packet;
        std::uint64_t pump_in;
    } cases[] = {
        {"empty", {}, 0},
        {"IPv6", ipv6, 0},
        {"ICMP", build(PacketSpec{.protocol = 1, .payload = {8, 0, 0, 0}}), 0},
        {"header below 20 bytes", short_header, 0},
        {"header beyond the packet", long_header, 0},
        {"total length below the header", short_total, 0},
        {"total length beyond what was delivered", cut, 0},
        {"first fragment", build(PacketSpec{.fragment = 0x2000}), 0},
        {"TCP of 39 bytes", tcp39, 1},
        {"UDP without a whole header", udp7, 0},
        {"TCP to the TUN address", build(PacketSpec{.dst = {172, 19, 0, 1}}), 1},
        {"TCP to the peer address", build(PacketSpec{.dst = {172, 19, 0, 2}}), 1},
        {"reset of an unknown flow", build(PacketSpec{.tcp_flags = 0x14}), 1},
        {"listener answer on a port without entry",
         build(PacketSpec{.src = {172, 19, 0, 1}, .sport = kListener, .dst = {172, 19, 0, 2}, .dport = 10000,
                          .tcp_flags = 0x12}),
         1},
    };
    for (const auto& c : cases) {
        // A new rig for each case starts with zero counters and an empty NAT table, so one case
        // cannot hide another.
        PumpRig rig;
        rig.pump->handle(c.packet);
        EXPECT_FALSE(rig.out()) << c.name;
        EXPECT_FALSE(rig.udp()) << c.name;
        EXPECT_EQ(rig.counters.pump_in.load(), c.pump_in) << c.name;
        EXPECT_EQ(rig.counters.pump_drop.load(), 0u) << c.name << ": silent";
        EXPECT_EQ(rig.nat->size(), 0u) << c.name;
    }
}

// A packet is a fragment if the more-fragments bit is set or the offset is not zero. 0x2000 is the
// bit at offset 0; 0x00B9 is offset 185 * 8 = 1480 and 0x0010 is 16 * 8 = 128, both with the bit
// clear. Unlike a TCP fragment, a UDP fragment is counted with a reason.
TEST(PacketPump, CountsUdpFragmentsWithoutForwardingThem) {
    const struct {
        const char* name;
        std::uint16_t fragment;
    } cases[] = {{"first fragment", 0x2000}, {"later fragment", 0x00B9}, {"last fragment", 0x0010}};
    for (const auto& c : cases) {
        PumpRig rig;
        rig.pump->handle(build(PacketSpec{.dst = {192, 0, 2, 8}, .protocol = 17, .payload = {1}, .fragment = c.fragment}));
        EXPECT_FALSE(rig.udp()) << c.name;
        EXPECT_EQ(rig.counters.pump_drop.load(), 1u) << c.name;
        EXPECT_EQ(rig.counters.last_pump_drop.get(), "udp_fragment") << c.name;
    }
}

TEST(PacketPump, ForwardsUdpToGlobalDestinationsOnly) {
    const struct {
        Addr dst;
        bool forwarded;
    } cases[] = {
        {{239, 255, 255, 250}, false}, {{192, 168, 1, 255}, false}, {{10, 1, 2, 3}, false},
        {{100, 64, 0, 1}, false},      {{100, 127, 255, 255}, false}, {{127, 0, 0, 1}, false},
        {{169, 254, 1, 1}, false},     {{172, 16, 0, 1}, false},      {{172, 31, 255, 255}, false},
        {{224, 0, 0, 251}, false},     {{255, 255, 255, 255}, false}, {{225, 0, 0, 1}, true},
        {{238, 1, 1, 1}, true},        {{100, 128, 0, 1}, true},      {{100, 63, 0, 1}, true},
        {{172, 32, 0, 1}, true},       {{169, 253, 0, 1}, true},      {{192, 0, 2, 8}, true},
        {{0, 1, 2, 3}, true},          {{172, 19, 0, 1}, false},
    };
    for (const auto& c : cases) {
        PumpRig rig;
        const Packet p = udp_to(c.dst);
        rig.pump->handle(p);
        const auto got = rig.udp();
        // The destination address starts at byte 16 of an IPv4 header.
        const std::string name = address_at(p, 16);
        EXPECT_EQ(got.has_value(), c.forwarded) << name;
        if (got) {
            EXPECT_EQ(*got, p) << name << ": copied byte for byte";
        }
        EXPECT_FALSE(rig.out()) << name;
        // A filtered destination is an ordinary outcome and leaves the drop counter alone.
        EXPECT_EQ(rig.counters.pump_drop.load(), 0u) << name;
    }
}

TEST(PacketPump, ForwardsOnlyTheDatagramAndCountsAFullUdpChannel) {
    PumpRig rig;
    const Packet with_tail = build(PacketSpec{.protocol = 17, .payload = {1, 2}, .trailing = 3});
    rig.pump->handle(with_tail);
    EXPECT_EQ(rig.udp()->size(), with_tail.size() - 3) << "bytes after the total length are not the packet's";

    // The read above emptied the channel, so four of these five fit.
    for (int i = 0; i < 5; ++i)
        rig.pump->handle(udp_to({192, 0, 2, 8}));
    EXPECT_EQ(rig.counters.pump_drop.load(), 1u) << "the fifth finds the channel of 4 full";
    EXPECT_EQ(rig.counters.last_pump_drop.get(), "udp_fwd_full");
    // Assigning a new receiver destroys the old one, which closes the channel under the pump's
    // sender.
    rig.udp_rx = UdpReceiver();
    rig.pump->handle(udp_to({192, 0, 2, 8}));
    EXPECT_EQ(rig.counters.pump_drop.load(), 2u) << "a closed channel counts the same";
}

TEST(PacketPump, AnswersPort53ToAnyAddressAndNeverForwardsIt) {
    for (Addr dst : {Addr{192, 168, 1, 1}, Addr{8, 8, 8, 8}, Addr{172, 19, 0, 2}}) {
        PumpRig rig;
        rig.pump->handle(udp_to(dst, 53, dns_query("example.test", 28)));
        const auto reply = rig.out();
        ASSERT_TRUE(reply) << address_at(udp_to(dst), 16);
        // The reply bears the address that was asked, whichever it was, because a client matches
        // an answer to the endpoint it queried.
        EXPECT_EQ(source(*reply), address_at(udp_to(dst), 16) + ":53");
        EXPECT_EQ(destination(*reply), "10.0.0.2:51000");
        EXPECT_FALSE(rig.udp());
        EXPECT_EQ(rig.counters.pump_in.load(), 1u);
        EXPECT_EQ(rig.counters.pump_out.load(), 1u);
    }
}

TEST(PacketPump, NatRoundTrip) {
    PumpRig rig;
    const Packet syn = build(PacketSpec{.tcp_flags = 0x02});
    rig.pump->handle(syn);
    const auto inbound = rig.out();
    ASSERT_TRUE(inbound);
    EXPECT_EQ(source(*inbound), "172.19.0.2:10000");
    EXPECT_EQ(destination(*inbound), "172.19.0.1:" + std::to_string(kListener));
    EXPECT_TRUE(ip_checksum_ok(*inbound));
    EXPECT_TRUE(tcp_checksum_ok(*inbound));
    // The first 24 bytes are the IP header and the two ports, all of which may change. In the
    // remainder, index 12 is packet offset 36, where the TCP checksum starts.
    Packet rest_in(inbound->begin() + 24, inbound->end()), rest_syn(syn.begin() + 24, syn.end());
    rest_in[12] = rest_in[13] = rest_syn[12] = rest_syn[13] = 0;  // the TCP checksum
    EXPECT_EQ(rest_in, rest_syn) << "only addresses, ports and checksums change";

    // The same flow keeps its port; a SYN of another flow takes the next.
    rig.pump->handle(build(PacketSpec{.tcp_flags = 0x10, .payload = {9, 9, 9}}));
    EXPECT_EQ(source(*rig.out()), "172.19.0.2:10000");
    // The flags default to SYN, which is what lets a new flow claim a port.
    rig.pump->handle(build(PacketSpec{.sport = 51001}));
    EXPECT_EQ(source(*rig.out()), "172.19.0.2:10001");

    // From the TUN address but another port: outbound like any other.
    rig.pump->handle(build(PacketSpec{.src = {172, 19, 0, 1}, .sport = 5555}));
    EXPECT_EQ(source(*rig.out()), "172.19.0.2:10002");

    // The lookup and the read happen under the table's lock, which is released when the lambda
    // returns and so is not held while the pump handles the answer.
    const auto before = [&] {
        NatTableLock lock(rig.nat->mutex());
        return rig.nat->find_by_port(10000)->last_seen;
    }();
    // Four option bytes move the TCP header to offset 24, so a rewrite that assumed 20 would
    // damage the packet. The five payload bytes make the segment odd in length, which tests the
    // padding of the checksum.
    const Packet answer = build(PacketSpec{.src = {172, 19, 0, 1},
                                           .sport = kListener,
                                           .dst = {172, 19, 0, 2},
                                           .dport = 10000,
                                           .tcp_flags = 0x12,
                                           .payload = {7, 7, 7, 7, 7},
                                           .ip_options = {1, 1, 1, 0}});
    rig.pump->handle(answer);
    const auto back = rig.out();
    ASSERT_TRUE(back);
    EXPECT_EQ(source(*back), "192.0.2.7:443");
    EXPECT_EQ(destination(*back), "10.0.0.2:51000");
    EXPECT_TRUE(ip_checksum_ok(*back));
    EXPECT_TRUE(tcp_checksum_ok(*back));
    {
        NatTableLock lock(rig.nat->mutex());
        // Equality is allowed because the clock may not have advanced between the two reads.
        EXPECT_GE(rig.nat->find_by_port(10000)->last_seen, before);
    }
    // Four outbound segments and one answer, each of them passed on.
    EXPECT_EQ(rig.counters.pump_in.load(), 5u);
    EXPECT_EQ(rig.counters.pump_out.load(), 5u);
}

// With ACK set, the reset takes the segment's ack as its seq and carries RST alone. Without it,
// seq is 0 and ack covers what arrived, with FIN counting as one: 0xFFFFFFFE + 2 + 1 wraps to 1,
// and 100 + 4 is 104. A SYN-ACK is answered too, so SYN together with ACK does not open a flow.
TEST(PacketPump, AnswersSegmentsOfUnknownFlowsWithAReset) {
    const struct {
        const char* name;
        PacketSpec segment;
        std::uint8_t flags;  // of the reset
        std::uint32_t seq, ack;
    } cases[] = {
        {"ACK with data", {.tcp_flags = 0x18, .seq = 500, .ack = 0xFFFFFFF0, .payload = {1, 2, 3}}, 0x04, 0xFFFFFFF0, 0},
        {"SYN-ACK", {.tcp_flags = 0x12, .seq = 7, .ack = 90001}, 0x04, 90001, 0},
        {"FIN without ACK", {.tcp_flags = 0x01, .seq = 0xFFFFFFFE, .payload = {1, 2}}, 0x14, 0, 1},
        {"data without ACK", {.tcp_flags = 0x08, .seq = 100, .payload = {1, 2, 3, 4}}, 0x14, 0, 104},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PumpRig rig;
        rig.pump->handle(build(c.segment));
        const auto reset = rig.out();
        ASSERT_TRUE(reset);
        EXPECT_EQ(reset->size(), 40u);
        EXPECT_EQ(source(*reset), "192.0.2.7:443");
        EXPECT_EQ(destination(*reset), "10.0.0.2:51000");
        EXPECT_EQ((*reset)[9], 6);
        // Byte 13 of a TCP header that starts at offset 20 holds the flags.
        EXPECT_EQ((*reset)[33], c.flags);
        EXPECT_EQ(be32(*reset, 24), c.seq);
        EXPECT_EQ(be32(*reset, 28), c.ack);
        EXPECT_TRUE(ip_checksum_ok(*reset));
        EXPECT_TRUE(tcp_checksum_ok(*reset));
        EXPECT_EQ(rig.nat->size(), 0u) << "a reset claims no port";
        EXPECT_EQ(rig.counters.pump_reset.load(), 1u);
        EXPECT_EQ(rig.counters.pump_out.load(), 1u);
    }

}

TEST(PacketPump, ANatFullBurstWarnsOncePerSecond) {
    std::uint64_t now = 5000;
    // The clock reads now by reference, so the test moves time by assigning to it.
    PumpRig rig([&] { return now; });
    {
        NatTableLock lock(rig.nat->mutex());
        for (std::uint32_t i = 0; i < 50001; ++i)
            ASSERT_NE(rig.nat->lookup_or_insert(
                          FlowKey{Ipv4(0x0A0A0000 + i), 1, Ipv4(0x01010101), 80}, true),
                      0);
    }
    LogCapture::clear();
    // All five SYNs fall in second 5000, so one warning is expected, and it names the first source
    // port, 2000.
    for (int i = 0; i < 5; ++i)
        rig.pump->handle(build(PacketSpec{.sport = static_cast<std::uint16_t>(2000 + i)}));
    EXPECT_FALSE(rig.out());
    rig.pump->handle(build(PacketSpec{.sport = 3000, .tcp_flags = 0x10}));  // not a SYN: no warning
    EXPECT_EQ(rig.counters.pump_reset.load(), 1u) << "a segment without SYN is reset, full table or not";
    (void)rig.out();
    // The next second opens the gate again, which accounts for the second of the two lines.
    now = 5001;
    rig.pump->handle(build(PacketSpec{.sport = 2999}));
    EXPECT_FALSE(rig.out());
    if (LogCapture::active()) {
        const auto lines = LogCapture::lines_with("[NAT] table full");
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].find("[NAT] table full \u2014 dropping SYN from 10.0.0.2:2000 \u2192 192.0.2.7:443"),
                  std::string::npos)
            << lines[0];
    }
}

// The gate opens for a second later than the last one that passed, not merely for a different one:
// after 10, second 9 stays shut and 11 opens once.
TEST(OncePerSecond, OneOfManyRacersWins) {
    std::uint64_t now = 10;
    OncePerSecond gate([&] { return now; });
    EXPECT_TRUE(gate.due());
    EXPECT_FALSE(gate.due());
    now = 9;  // the clock went back
    EXPECT_FALSE(gate.due());
    // Set before the threads start and only read by them, so the plain variable is not raced on.
    now = 11;
    std::atomic<int> wins{0};
    std::vector<std::thread> racers;
    for (int i = 0; i < 8; ++i)
        racers.emplace_back([&] { wins += gate.due() ? 1 : 0; });
    // The count is final only after all racers have been joined.
    for (auto& t : racers)
        t.join();
    EXPECT_EQ(wins.load(), 1);
}

}  // namespace
}  // namespace tessel::engine::tun
