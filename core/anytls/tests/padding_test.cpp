// The padding scheme, the sizes it draws, and how a data frame is cut and padded by them.

#include <gtest/gtest.h>

#include <numeric>

#include "anytls/padding.hpp"

namespace tessel::anytls {
namespace {

std::vector<std::uint32_t> sizes_only(const std::vector<PacketSize>& v) {
    std::vector<std::uint32_t> out;
    for (const auto& e : v)
        out.push_back(e.check_mark ? 0 : e.size);
    return out;
}

TEST(PaddingScheme, BuiltInScheme) {
    EXPECT_EQ(DEFAULT_PADDING_SCHEME.size(), 137u);
    auto scheme = parse_padding_scheme(DEFAULT_PADDING_SCHEME);
    ASSERT_TRUE(scheme);
    EXPECT_EQ(scheme->stop, 8u);
    EXPECT_EQ(scheme->packets.size(), 8u);
    for (int round = 0; round < 200; ++round) {
        auto p3 = packet_sizes(*scheme, 3);
        ASSERT_EQ(p3.size(), 2u);
        EXPECT_EQ(p3[0].size, 9u);
        EXPECT_GE(p3[1].size, 500u);
        EXPECT_LE(p3[1].size, 999u);
        auto p1 = packet_sizes(*scheme, 1);
        ASSERT_EQ(p1.size(), 1u);
        EXPECT_GE(p1[0].size, 100u);
        EXPECT_LE(p1[0].size, 399u);
        auto p2 = packet_sizes(*scheme, 2);
        ASSERT_EQ(p2.size(), 9u);
        EXPECT_TRUE(p2[1].check_mark);
        EXPECT_EQ(sizes_only(packet_sizes(*scheme, 0)), std::vector<std::uint32_t>{30});
    }
    EXPECT_TRUE(packet_sizes(*scheme, 8).empty());
}

TEST(PaddingScheme, ParseRules) {
    EXPECT_FALSE(parse_padding_scheme("0=30-30\n1=100-400"));
    EXPECT_FALSE(parse_padding_scheme("stop=8\n0=30-30\nstop=x"));
    EXPECT_FALSE(parse_padding_scheme("stop=-1"));
    EXPECT_FALSE(parse_padding_scheme(""));

    auto s = parse_padding_scheme(
        " stop = +3 \r\n"
        "no equals sign\n"
        "x=1-2\n"
        "0=-5-10, 0-100, 400-100 ,c,junk,7\n"
        "9=\n"
        "2=400-500,c,500-1000\n"
        "2=50-50\n");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->stop, 3u);
    EXPECT_FALSE(s->packets.contains(9));
    ASSERT_EQ(s->packets.at(2).size(), 1u);
    // "-5-10" is skipped at parse time; "0-100" is kept but never drawn; "400-100" draws 100..399.
    ASSERT_EQ(s->packets.at(0).size(), 3u);
    for (int round = 0; round < 200; ++round) {
        auto drawn = packet_sizes(*s, 0);
        ASSERT_EQ(drawn.size(), 2u);
        EXPECT_GE(drawn[0].size, 100u);
        EXPECT_LE(drawn[0].size, 399u);
        EXPECT_TRUE(drawn[1].check_mark);
    }
    EXPECT_EQ(sizes_only(packet_sizes(*s, 2)), std::vector<std::uint32_t>{50});
}

TEST(PaddingBytes, Sizes) {
    EXPECT_TRUE(padding_bytes(0).empty());
    EXPECT_EQ(padding_bytes(30).size(), 30u);
    const Bytes whole = padding_bytes(70000);
    EXPECT_EQ(whole.size(), 65536u);
    EXPECT_EQ(padding_bytes(65536), whole);
    // Any shorter window is a piece of the same pool.
    const Bytes piece = padding_bytes(100);
    EXPECT_NE(std::search(whole.begin(), whole.end(), piece.begin(), piece.end()), whole.end());
}

// Sizes of the writes and the padding frames they end with.
struct Shaped {
    std::vector<std::size_t> write_sizes;
    std::size_t bytes_of_frame = 0;
};

Shaped shape(std::size_t encoded_len, std::vector<PacketSize> sizes) {
    Bytes encoded(encoded_len);
    std::iota(encoded.begin(), encoded.end(), 0);
    auto writes = shape_frame(encoded, sizes);
    Shaped out;
    Bytes joined;
    for (const auto& w : writes) {
        out.write_sizes.push_back(w.size());
        joined.insert(joined.end(), w.begin(), w.end());
    }
    // The frame's bytes come first and in order; whatever follows them is padding frames.
    EXPECT_TRUE(std::equal(encoded.begin(), encoded.end(), joined.begin()));
    out.bytes_of_frame = encoded.size();
    std::size_t at = encoded.size();
    while (at < joined.size()) {
        EXPECT_EQ(joined[at], 0) << "padding frame command";
        const std::size_t len = (std::size_t{joined[at + 5]} << 8) | joined[at + 6];
        at += 7 + len;
    }
    EXPECT_EQ(at, joined.size());
    return out;
}

PacketSize sz(std::uint32_t s) {
    return {.check_mark = false, .size = s};
}
PacketSize check() {
    return {.check_mark = true};
}

TEST(Shaping, CutsAndPadsFrames) {
    // A 100-byte PSH (107 encoded) under "450, c, ...": one 450-byte write, then the check ends it.
    EXPECT_EQ(shape(107, {sz(450), check(), sz(700), check(), sz(800)}).write_sizes,
              std::vector<std::size_t>{450});
    // Packet 3 with 2 payload bytes: exactly 9, then a padding-only write of s + 7.
    EXPECT_EQ(shape(9, {sz(9), sz(600)}).write_sizes, (std::vector<std::size_t>{9, 607}));
    // A gap below 8 leaves the write short; a gap of 8 gets a padding frame with 1 byte.
    EXPECT_EQ(shape(495, {sz(500)}).write_sizes, std::vector<std::size_t>{495});
    EXPECT_EQ(shape(492, {sz(500)}).write_sizes, std::vector<std::size_t>{500});
    // A long frame: one write per size, the rest in one last write.
    EXPECT_EQ(shape(3000, {sz(700)}).write_sizes, (std::vector<std::size_t>{700, 2300}));
    EXPECT_EQ(shape(1500, {sz(450), check(), sz(600), check(), sz(800)}).write_sizes,
              (std::vector<std::size_t>{450, 600, 800}));
    // No sizes: the frame goes out whole.
    EXPECT_EQ(shape(120, {}).write_sizes, std::vector<std::size_t>{120});
}

}  // namespace
}  // namespace tessel::anytls
