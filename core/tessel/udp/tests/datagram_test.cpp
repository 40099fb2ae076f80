/*
 * Checks the parser that turns an IPv4 packet into a UDP datagram, and the builder of the ICMP
 * answer for a refused one. Packets come from a spec whose defaults give a valid datagram, and
 * each case bends one or two fields of it. The parser cases expect either a payload or a
 * particular error; the ICMP cases read the reply byte by byte at its header offsets.
 */
#include <gtest/gtest.h>

#include "tessel/udp/datagram.hpp"
#include "udp_test_support.hpp"

namespace tessel::udp {
namespace {

using namespace testing;

TEST(UdpDatagram, PayloadIsWhatTheUdpLengthSaysWithinTheTotalLength) {
    const struct {
        const char* name;
        // The default packet has 3 payload bytes and so a UDP length of 11. A delta of -4 makes it
        // 7, less than the UDP header itself, and a delta of 1 makes it 12 where the total length
        // leaves room for 11.
        UdpSpec spec;
        std::optional<std::size_t> payload;  // none: dropped as malformed
    } cases[] = {
        {"plain", {}, 3},
        {"with IP options", {.options = 8}, 3},
        {"no payload", {.payload = {}}, 0},
        {"bytes delivered beyond the total length", {.trailing = 5}, 3},
        {"UDP length shorter than the datagram", {.payload = {1, 2, 3, 4}, .udp_length_delta = -2}, 2},
        {"UDP length below 8", {.udp_length_delta = -4}, std::nullopt},
        {"UDP length beyond the total length", {.udp_length_delta = 1}, std::nullopt},
        {"UDP length beyond the total length, bytes delivered beyond",
         {.udp_length_delta = 2, .trailing = 4},
         std::nullopt},
        {"total length beyond what was delivered", {.total_length_delta = 1}, std::nullopt},
        {"total length shorter than IP and UDP headers",
         {.payload = {}, .total_length_delta = -1},
         std::nullopt},
    };
    for (const auto& c : cases) {
        const Bytes p = udp_packet(c.spec);
        DatagramError error{};
        const auto d = parse_udp_datagram(p, &error);
        // Stops the test on a mismatch, which keeps the dereferences below valid.
        ASSERT_EQ(d.has_value(), c.payload.has_value()) << c.name;
        if (!d) {
            EXPECT_EQ(error, DatagramError::Malformed) << c.name;
            continue;
        }
        EXPECT_EQ(d->payload.size(), *c.payload) << c.name;
        // Comparing addresses shows that the payload is a view into the packet, not a copy, so the
        // packet must outlive it.
        EXPECT_EQ(d->payload.data(), p.data() + 20 + c.spec.options + 8) << c.name;
        EXPECT_EQ(d->header_length, 20 + c.spec.options) << c.name;
        EXPECT_EQ(d->key.src_ip, c.spec.src) << c.name;
        EXPECT_EQ(d->key.src_port, c.spec.sport) << c.name;
        EXPECT_EQ(d->key.dst_ip, c.spec.dst) << c.name;
        EXPECT_EQ(d->key.dst_port, c.spec.dport) << c.name;
    }
}

TEST(UdpDatagram, FragmentsAndOtherPacketsAreNotUdpDatagrams) {
    Bytes tcp = udp_packet({});
    tcp[9] = 6;
    Bytes v6 = udp_packet({});
    // The high half of the first byte is the IP version, here 6; the header length stays 5 words.
    v6[0] = 0x65;
    Bytes short_ihl = udp_packet({});
    // A header length of 4 words is 16 bytes, below the IPv4 minimum of 20.
    short_ihl[0] = 0x44;
    const struct {
        const char* name;
        Bytes packet;
        DatagramError error;
    } cases[] = {
        {"first fragment", udp_packet({.fragment = 0x2000}), DatagramError::Fragment},
        {"later fragment", udp_packet({.fragment = 0x0001}), DatagramError::Fragment},
        {"don't-fragment alone is whole", {}, DatagramError::Malformed},
        {"TCP", tcp, DatagramError::Malformed},
        {"IPv6", v6, DatagramError::Malformed},
        {"header length below 20", short_ihl, DatagramError::Malformed},
        {"too short", Bytes(27, 0x45), DatagramError::Malformed},
    };
    for (const auto& c : cases) {
        // An empty packet marks the row that must parse, and its error value is not used. 0x4000
        // sets the don't-fragment bit, with no more-fragments bit and no offset.
        if (c.packet.empty()) {
            EXPECT_TRUE(parse_udp_datagram(udp_packet({.fragment = 0x4000}))) << c.name;
            continue;
        }
        DatagramError error{};
        EXPECT_FALSE(parse_udp_datagram(c.packet, &error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST(IcmpPortUnreachable, CarriesTheRefusedHeadersWithValidChecksums) {
    // Option lengths come in multiples of 4, and 40 is the most an IPv4 header can hold.
    for (const std::size_t options : {0u, 4u, 40u}) {
        // The 100 payload bytes must not show up in the reply, which quotes the headers alone.
        const Bytes refused = udp_packet({.payload = Bytes(100, 7), .options = options});
        const std::size_t h = 20 + options;
        const auto reply = build_icmp_port_unreachable(refused, refused.size(), h);
        ASSERT_TRUE(reply) << options;
        const Bytes& r = *reply;
        // 20 bytes of new IPv4 header, 8 of ICMP header, then the refused IP header and its 8 UDP
        // bytes: with 4 option bytes h is 24 and the reply 60.
        ASSERT_EQ(r.size(), h + 36) << options;
        EXPECT_EQ(r[0], 0x45);
        EXPECT_EQ(be16(r, 2), h + 36);
        EXPECT_EQ(be16(r, 6), 0x4000);
        EXPECT_EQ(r[8], 64);
        EXPECT_EQ(r[9], 1);
        EXPECT_TRUE(std::equal(r.begin() + 12, r.begin() + 16, refused.begin() + 16))
            << "from the refused destination";
        EXPECT_TRUE(std::equal(r.begin() + 16, r.begin() + 20, refused.begin() + 12))
            << "to the refused source";
        // A ones' complement sum taken over data that includes its own correct checksum folds to
        // 0xFFFF.
        EXPECT_EQ(folded_sum(r.data(), 20), 0xFFFF) << "IPv4 header checksum";
        EXPECT_NE(be16(r, 10), 0);
        // Type 3 with code 3 is ICMP's port unreachable; the four bytes after the checksum are
        // unused and stay zero.
        EXPECT_EQ(r[20], 3);
        EXPECT_EQ(r[21], 3);
        EXPECT_EQ(be16(r, 24), 0);
        EXPECT_EQ(be16(r, 26), 0);
        EXPECT_EQ(folded_sum(r.data() + 20, r.size() - 20), 0xFFFF) << "ICMP checksum";
        EXPECT_TRUE(std::equal(r.begin() + 28, r.end(), refused.begin()))
            << "IP and UDP headers of the refused packet";
    }
}

TEST(IcmpPortUnreachable, NothingForWhatIsNotAWholeIpv4UdpHeader) {
    const Bytes ok = udp_packet({});
    Bytes v6 = ok;
    v6[0] = 0x60;
    // With a 20-byte header 28 bytes are needed, so 27 is one short; the last check takes the same
    // packet at exactly 28.
    EXPECT_FALSE(build_icmp_port_unreachable(ok, 27, 20)) << "shorter than H + 8";
    EXPECT_FALSE(build_icmp_port_unreachable(ok, ok.size(), 16)) << "header below 20";
    EXPECT_FALSE(build_icmp_port_unreachable(v6, v6.size(), 20)) << "not IPv4";
    // The length claims 40 bytes where 10 exist, so it has to be checked against the buffer before
    // anything is read.
    EXPECT_FALSE(build_icmp_port_unreachable(Bytes(10, 0x45), 40, 20)) << "length beyond the bytes";
    EXPECT_TRUE(build_icmp_port_unreachable(ok, 28, 20)) << "exactly H + 8";
}

}  // namespace
}  // namespace tessel::udp
