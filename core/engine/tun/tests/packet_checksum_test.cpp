// Checksums of rewritten and built packets, judged by the tests' own plain routine.
#include <gtest/gtest.h>

#include <random>

#include "engine/tun/packet_checksum.hpp"
#include "tun_test_support.hpp"

namespace tessel::engine::tun {
namespace {

using namespace tun_test;

TEST(PacketChecksum, NatRewriteEqualsAFullComputation) {
    // The fixed seed repeats the same packets on every run, so the index in a failure message is
    // enough to find the case again.
    std::mt19937 rng(7);
    auto byte = [&] { return static_cast<std::uint8_t>(rng()); };
    for (int i = 0; i < 2000; ++i) {
        PacketSpec spec;
        spec.src = {byte(), byte(), byte(), byte()};
        spec.dst = {byte(), byte(), byte(), byte()};
        spec.sport = static_cast<std::uint16_t>(rng());
        spec.dport = static_cast<std::uint16_t>(rng());
        spec.tcp_flags = byte();
        spec.payload.resize(rng() % 1461);  // odd and even lengths
        for (auto& b : spec.payload)
            b = byte();
        // Every fifth packet carries four bytes of IPv4 options. Its header is 24 bytes instead of
        // 20, which catches code that assumes a fixed TCP offset.
        if (i % 5 == 0) spec.ip_options = {1, 1, 1, 0};
        Packet p = build(spec);
        const std::size_t h = ihl(p);

        const TcpEndpoints to{static_cast<std::uint32_t>(rng()), static_cast<std::uint16_t>(rng()),
                              static_cast<std::uint32_t>(rng()), static_cast<std::uint16_t>(rng())};
        rewrite_tcp_endpoints(p, h, to);
        ASSERT_TRUE(ip_checksum_ok(p)) << i;
        ASSERT_TRUE(tcp_checksum_ok(p)) << i;

        // Stricter than the two checks above: in ones' complement, 0x0000 and 0xFFFF both stand
        // for zero and both verify, so only a comparison of bytes shows that the two methods write
        // the same one.
        Packet full = p;
        fix_tcp_checksums(full, full.size(), h);
        ASSERT_EQ(full, p) << "incremental and full computations differ at " << i;
    }
}

TEST(PacketChecksum, FullComputationVerifiesAndCoversAnOddLastByte) {
    for (std::size_t payload : {0u, 1u, 2u, 1459u}) {
        PacketSpec spec;
        // The filler is not zero, so leaving the odd last byte out of the sum would change the
        // result.
        spec.payload.assign(payload, 0xAB);
        Packet p = build(spec);
        // The old values must not enter the new sums. The fields lie at offset 10 of the IPv4
        // header and offset 16 of the TCP header.
        p[10] = p[11] = 0x55;                   // wrong IPv4 checksum
        p[ihl(p) + 16] = p[ihl(p) + 17] = 0x55;  // wrong TCP checksum
        fix_tcp_checksums(p, p.size(), ihl(p));
        EXPECT_TRUE(ip_checksum_ok(p)) << payload;
        EXPECT_TRUE(tcp_checksum_ok(p)) << payload;
    }
}

// The rewrite adjusts the existing TCP checksum for the changed fields only, so an earlier error
// stays visible to the receiver. A full computation would hide it. The IPv4 checksum covers just
// the header, so it still verifies.
TEST(PacketChecksum, ARewriteKeepsADamagedSegmentDetectable) {
    Packet p = build(PacketSpec{.payload = {1, 2, 3, 4}});
    p.back() ^= 0xFF;  // damaged on the way
    rewrite_tcp_endpoints(p, ihl(p), {0xAC130002, 10000, 0xAC130001, 4000});
    EXPECT_TRUE(ip_checksum_ok(p));
    EXPECT_FALSE(tcp_checksum_ok(p));
}

}  // namespace
}  // namespace tessel::engine::tun
