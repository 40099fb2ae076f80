// Frames, the preface, target addresses and the datagram packet form, byte for byte.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "anytls/protocol.hpp"
#include "anytls/uot.hpp"

namespace tessel::anytls {
namespace {

// Spaces are skipped only ahead of a pair of digits, so they may separate groups but each group
// needs an even number of digits: "01BB 0050" gives four bytes.
Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

Bytes text_bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

net::Target named(std::string name, std::uint16_t port) {
    return net::Target::named(std::move(name), port);
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A frame is one command byte, four bytes of stream id and two of payload length, both big-endian,
// then the payload. Without a payload it is just the 7-byte header.
TEST(Frame, EncodesHeaderAndPayload) {
    EXPECT_EQ(encode_frame({.payload = {}, .stream_id = 1, .command = cmd::kSyn}), hex("01 00000001 0000"));
    EXPECT_EQ(encode_frame({.payload = {}, .stream_id = 7, .command = cmd::kPsh}).size(), 7u);
    EXPECT_EQ(encode_frame({.payload = {0xAA, 0xBB}, .stream_id = 0x01020304, .command = cmd::kPsh}),
              hex("02 01020304 0002 AABB"));

    // The settings text is 23 bytes long, which the length field shows as 0x0017; with the 7-byte
    // header that makes 30.
    const Bytes settings =
        encode_frame({.payload = text_bytes(kSettingsText), .stream_id = 0, .command = cmd::kSettings});
    ASSERT_EQ(settings.size(), 30u);
    EXPECT_EQ(Bytes(settings.begin(), settings.begin() + 7), hex("04 00000000 0017"));
    EXPECT_EQ(std::string(settings.begin() + 7, settings.end()), "v=2\npadding-md5=default");

    // append_frame writes the same bytes after what the buffer holds.
    Bytes buf = {0x55};
    append_frame({.payload = {0x01}, .stream_id = 2, .command = cmd::kFin}, buf);
    EXPECT_EQ(buf, hex("55 03 00000002 0001 01"));

    // The length field has two bytes, so 65535 is the most a payload can hold, and 7 + 65535 gives
    // 65542. One byte more cannot be expressed and throws instead of being cut or split.
    Bytes largest(kMaxFramePayload, 0x11);
    EXPECT_EQ(encode_frame({.payload = largest, .stream_id = 1, .command = cmd::kPsh}).size(), 65542u);
    largest.push_back(0);
    EXPECT_THROW(encode_frame({.payload = largest, .stream_id = 1, .command = cmd::kPsh}), std::logic_error);
}

TEST(Frame, PrefaceIsDigestLengthAndThirtyPaddingBytes) {
    // Each digest byte gets its own index as value, so a shifted or reordered copy would show up
    // in the comparison.
    PasswordDigest digest;
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<std::uint8_t>(i);
    Bytes buf;
    write_auth_preface(digest, buf);
    ASSERT_EQ(buf.size(), kAuthPrefaceSize);
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), buf.begin()));
    // The padding length follows the 32 digest bytes as a big-endian pair: 0x001E is 30.
    EXPECT_EQ(buf[32], 0x00);
    EXPECT_EQ(buf[33], 0x1E);
}

struct AddrCase {
    const char* target;
    const char* want_hex;  // empty: an error is expected
    const char* want_error;
};

// Each target as a listener hands it on: a name as the client wrote it, an address literal as
// the address.
TEST(TargetAddress, RequestForm) {
    // The wanted bytes are a type (01 for IPv4, 04 for IPv6, 03 for a name, which then carries a
    // length byte), the address, and the port in big-endian order, so 443 ends as 01BB.
    struct Case {
        net::Target target;
        const char* want_hex;  // empty: "invalid domain length"
    };
    const Case cases[] = {
        {named("10.1.2.3", 443), "01 0A010203 01BB"},
        {named("2001:db8::1", 80), "04 20010DB8000000000000000000000001 0050"},
        {named("::1", 8080), "04 00000000000000000000000000000001 1F90"},
        {named("example.com", 443), "03 0B 6578616D706C652E636F6D 01BB"},
        {named("Example.COM", 443), "03 0B 4578616D706C652E434F4D 01BB"},
        {named("256.1.1.1", 80), "03 09 3235362E312E312E31 0050"},
        {named("host", 0), "03 04 686F7374 0000"},
        {named("[example.com]", 443), "03 0B 6578616D706C652E636F6D 01BB"},
        {named("[::1]", 8080), "04 00000000000000000000000000000001 1F90"},
        {named("fe80::1%1", 80), "03 09 666538303A3A312531 0050"},
        {named("", 443), ""},
        {named(std::string(256, 'a'), 1), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.text());
        auto got = socks_addr_from_target(c.target);
        // The first character is the terminator when the string is empty, which marks the cases
        // where an error is due.
        if (*c.want_hex) {
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(*got, hex(c.want_hex));
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text, "invalid domain length");
            EXPECT_EQ(got.error().kind, ErrorKind::InvalidInput);
        }
    }
    // A name's length has to fit one byte, so 255 is the longest accepted: type, length, 255
    // characters and two port bytes make 259.
    auto longest = socks_addr_from_target(named(std::string(255, 'a'), 1));
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->size(), 1 + 1 + 255 + 2u);
}

TEST(Uot, RequestAndPacketForms) {
    // The request form is a zero byte followed by the same address bytes the stream request uses.
    struct Case {
        net::Target target;
        const char* want_hex;  // the request form; empty: "invalid domain length"
    };
    // Brackets come off only as a pair: with the closing one absent, the text stays a 12-byte name
    // (0C) that includes the opening bracket.
    const Case cases[] = {
        {named("192.0.2.8", 53), "0001C000020800 35"},
        {named("2001:db8::2", 443), "000420010DB8000000000000000000000002 01BB"},
        {named("example.com", 53), "0003 0B 6578616D706C652E636F6D 0035"},
        // A name reads as the stream request reads it.
        {named("[2001:db8::2]", 443), "000420010DB8000000000000000000000002 01BB"},
        {named("[2001:db8::2", 443), "0003 0C 5B323030313A6462383A3A32 01BB"},
        {named("", 53), ""},
        {named(std::string(256, 'a'), 53), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.text());
        auto got = uot_target_from(c.target);
        if (*c.want_hex) {
            ASSERT_TRUE(got) << got.error().text;
            const Bytes request = hex(c.want_hex);
            // The packet form drops the request's leading byte and renumbers the type, 1 to 0, 4
            // to 1 and 3 to 2; address and port stay the same.
            EXPECT_EQ(got->request, request);
            // The packet form carries the same address under the packet's own type numbers.
            Bytes packet(request.begin() + 1, request.end());
            packet[0] = packet[0] == 1 ? 0 : packet[0] == 4 ? 1 : 2;
            EXPECT_EQ(got->packet_addr, packet);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text, "invalid domain length");
            EXPECT_EQ(got.error().kind, ErrorKind::InvalidInput);
        }
    }
}

TEST(Uot, PacketEncoding) {
    auto target = uot_target_from(named("192.0.2.8", 53));
    ASSERT_TRUE(target);
    Bytes buf;
    // Packets are appended, so two calls on one buffer leave them back to back. An empty datagram
    // still yields a packet, with the length 0000.
    ASSERT_TRUE(encode_uot_packet(target->packet_addr, hex("AABBCC"), buf));
    ASSERT_TRUE(encode_uot_packet(target->packet_addr, {}, buf));
    EXPECT_EQ(buf, concat(hex("00C0000208 0035 0003 AABBCC"), hex("00C0000208 0035 0000")));

    Bytes largest(65535, 1);
    Bytes out;
    ASSERT_TRUE(encode_uot_packet(target->packet_addr, largest, out));
    // The address takes 7 bytes here (type, four of IPv4, two of port) and the length field 2.
    EXPECT_EQ(out.size(), 7 + 2 + 65535u);
    largest.push_back(1);
    // A refusal has to come before anything is written, because the buffer may already hold
    // earlier packets; the byte 9 must be all that remains.
    Bytes untouched = {9};
    auto refused = encode_uot_packet(target->packet_addr, largest, untouched);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "UoT packet payload exceeds u16 wire limit");
    EXPECT_EQ(untouched, Bytes{9});
}

}  // namespace
}  // namespace tessel::anytls
