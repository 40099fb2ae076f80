/*
 * Pins the wire format byte by byte: each builder gets fixed inputs, and slices of its output are
 * compared with literal bytes at literal offsets. Fields with random content can't be pinned that
 * way, so those tests compare two draws or match a pattern. Size limits are tested at the last
 * accepted length and one past it. The MACs are recomputed here with the same crypto helpers, so
 * these tests check which bytes are signed and where the result goes, not the hash itself.
 */
#include "ovra2/records.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "crypto/digest.hpp"
#include "test_bytes.hpp"

namespace tessel::ovra2 {
namespace {

using namespace ovra2_test;

EdgeKey test_key() {
    EdgeKey k;
    for (std::size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<std::uint8_t>(0xa0 + i);
    return k;
}

// Every byte differs from its neighbours and the first is 1, not 0, so a field copied to the wrong
// offset or in reverse fails the slice comparison.
ClientId test_client_id() {
    ClientId id;
    for (std::size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<std::uint8_t>(i + 1);
    return id;
}

TEST(ClientAuth, LayoutAndMac) {
    ClientAuthFields fields;
    fields.node_id = 0x1234;
    fields.client_id = test_client_id();
    fields.unix_seconds = 1700000000;
    for (std::size_t i = 0; i < fields.random.size(); ++i)
        fields.random[i] = static_cast<std::uint8_t>(0xf0 + i);
    const auto ac2 = build_client_auth(fields, test_key());

    // 5 bytes of tag and version, 2 of node id, 16 of client id, 8 of time and 12 of random make
    // 43 signed bytes; 16 bytes of MAC bring the total to 59.
    ASSERT_EQ(ac2.size(), 59u);
    EXPECT_EQ(slice(ac2, 0, 5), bytes({0x41, 0x43, 0x32, 0x00, 0x02}));
    EXPECT_EQ(slice(ac2, 5, 2), bytes({0x12, 0x34}));
    EXPECT_EQ(slice(ac2, 7, 16), Bytes(fields.client_id.begin(), fields.client_id.end()));
    // 1700000000 is 0x6553f100, stored big-endian in eight bytes, hence the four leading zeros.
    EXPECT_EQ(slice(ac2, 23, 8), bytes({0x00, 0x00, 0x00, 0x00, 0x65, 0x53, 0xf1, 0x00}));
    EXPECT_EQ(slice(ac2, 31, 12), Bytes(fields.random.begin(), fields.random.end()));
    const auto key = test_key();
    // The MAC covers everything before it, and just the first half of the 32-byte digest goes on
    // the wire.
    const auto mac = crypto::hmac_sha256(key, std::span(ac2).first(43));
    EXPECT_EQ(slice(ac2, 43, 16), Bytes(mac.begin(), mac.begin() + 16));
}

TEST(ClientAuth, ClockBefore1970ReadsAsZero) {
    using std::chrono::system_clock;
    // A negative count must clamp to 0; converted straight to unsigned it would become a huge time
    // far in the future.
    EXPECT_EQ(unix_seconds(system_clock::time_point{} - std::chrono::seconds(5)), 0u);
    // The 999 ms are cut off, not rounded up to the next second.
    EXPECT_EQ(unix_seconds(system_clock::time_point{} + std::chrono::milliseconds(1700000000999)),
              1700000000u);
}

TEST(ClientHello, WrapsAuthInClientHelloShape) {
    const Bytes ac2(59, 0x5a);
    auto hello = wrap_client_hello(ac2);
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->size(), 157u);
    // The two lengths nest: 0x98 is 152, the 157 bytes less the 5-byte record header, and 0x94 is
    // 148, which also leaves out the 4-byte handshake header.
    EXPECT_EQ(slice(*hello, 0, 11),
              bytes({0x16, 0x03, 0x03, 0x00, 0x98, 0x01, 0x00, 0x00, 0x94, 0x03, 0x03}));
    EXPECT_EQ((*hello)[43], 0x20);
    // Two cipher suites in 4 bytes, one null compression method, then the extensions length: 0x47
    // is 71, made of 8 bytes for the first extension, 4 for the header of the second and 59 of
    // payload.
    EXPECT_EQ(slice(*hello, 76, 10), bytes({0x00, 0x04, 0x13, 0x01, 0x13, 0x03, 0x01, 0x00, 0x00, 0x47}));
    EXPECT_EQ(slice(*hello, 86, 12),
              bytes({0x00, 0x0a, 0x00, 0x04, 0x00, 0x02, 0x00, 0x1d, 0xff, 0xa5, 0x00, 0x3b}));
    EXPECT_EQ(slice(*hello, 98, 59), ac2);

    // Random and session id are two independent draws, fresh for every record.
    auto again = wrap_client_hello(ac2);
    ASSERT_TRUE(again);
    EXPECT_NE(slice(*hello, 11, 32), slice(*hello, 44, 32));
    EXPECT_NE(slice(*hello, 11, 32), slice(*again, 11, 32));
    EXPECT_NE(slice(*hello, 44, 32), slice(*again, 44, 32));
}

TEST(ClientHello, RecordSizeLimit) {
    // 89 fixed body bytes: the body may be at most 65531, so the largest input is 65442.
    auto largest = wrap_client_hello(Bytes(65442, 1));
    ASSERT_TRUE(largest);
    // The 4-byte handshake header fills the gap between 65531 and 65535, the most a 16-bit record
    // length can express.
    EXPECT_EQ(largest->size(), 5u + 65535u);
    EXPECT_EQ(slice(*largest, 3, 2), bytes({0xff, 0xff}));
    auto too_large = wrap_client_hello(Bytes(65443, 1));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(too_large.error().text, "record too large");
}

TEST(PaddingRecord, Layout) {
    struct Case {
        std::uint16_t length;
        Bytes header;
    };
    // The length counts the 4 tag bytes but not the record header: 400 is 0x0190 and gives 405
    // bytes in all. A length of 4 is a bare tag with no filler.
    const Case cases[] = {
        {400, bytes({0x17, 0x03, 0x03, 0x01, 0x90, 0x41, 0x32, 0x50, 0x44})},
        {1000, bytes({0x17, 0x03, 0x03, 0x03, 0xe8, 0x41, 0x32, 0x50, 0x44})},
        {4, bytes({0x17, 0x03, 0x03, 0x00, 0x04, 0x41, 0x32, 0x50, 0x44})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const auto rec = build_padding_record(c.length);
        ASSERT_EQ(rec.size(), c.length + 5u);
        EXPECT_EQ(slice(rec, 0, 9), c.header);
        EXPECT_EQ(record_body_length(std::span<const std::uint8_t, 5>(rec.data(), 5)), c.length);
    }
    // The filler after the tag is random, so two records of equal length still differ.
    EXPECT_NE(build_padding_record(400), build_padding_record(400));
    // Three bytes can't hold the tag. This is reported by an exception, unlike the size errors of
    // the other builders, which come back in the result.
    EXPECT_THROW(build_padding_record(3), std::invalid_argument);
}

TEST(ServerHello, HeaderGivesBodyLength) {
    // The last header has another type and a zero version, yet its length is still read: just the
    // final two bytes count, so 0x01 0x2c gives 300.
    const std::array<std::uint8_t, 5> zero{0x16, 0x03, 0x03, 0x00, 0x00}, big{0x16, 0x03, 0x03, 0x01, 0x2c},
        max{0x17, 0x00, 0x00, 0xff, 0xff};
    EXPECT_EQ(record_body_length(zero), 0);
    EXPECT_EQ(record_body_length(big), 300);
    EXPECT_EQ(record_body_length(max), 65535);
}

TEST(TargetHello, Layout) {
    const ClientId id = test_client_id();
    auto at2 = build_target_hello({.host = "a.b", .port = 443, .initial_data = {}, .client_id = id});
    ASSERT_TRUE(at2);
    // No data still leaves a two-byte zero length at the end, so the fixed part stays at 27 bytes:
    // 5, 16 for the id, and 2 each for host length, port and data length.
    EXPECT_EQ(*at2, concat({bytes({0x41, 0x54, 0x32, 0x00, 0x02}), Bytes(id.begin(), id.end()),
                            bytes({0x00, 0x03}), text("a.b"), bytes({0x01, 0xbb, 0x00, 0x00})}));

    const Bytes initial = text("GET / HTTP/1.1\r\n");
    const TargetHelloRequest with_data{
        .host = "example.com", .port = 80, .initial_data = initial, .client_id = id};
    at2 = build_target_hello(with_data);
    ASSERT_TRUE(at2);
    EXPECT_EQ(at2->size(), 27u + 11 + initial.size());
    // The 11-byte host starts at 23, which puts the port at 34 and the data length, 16, at 36.
    EXPECT_EQ(slice(*at2, 34, 4), bytes({0x00, 0x50, 0x00, 0x10}));
    EXPECT_EQ(slice(*at2, 38, initial.size()), initial);

    auto framed = frame_target_hello(with_data);
    ASSERT_TRUE(framed);
    // The body is 27 + 11 + 16 = 54 bytes, so it fits the low length byte and the high one is
    // zero.
    EXPECT_EQ(slice(*framed, 0, 5), bytes({0x17, 0x03, 0x03, 0x00, static_cast<int>(at2->size())}));
    EXPECT_EQ(slice(*framed, 5, at2->size()), *at2);
}

TEST(TargetHello, SizeLimits) {
    struct Case {
        const char* name;
        std::size_t host, data;
        bool builds;
        const char* error;  // nullptr: framed fine
    };
    // Two limits apply in turn. Building fails when host or data exceeds its own 16-bit length
    // field; framing then fails when the whole body exceeds 65535. With 65500 bytes of data, a
    // host of 8 gives 27 + 8 + 65500 = 65535 and fits, while a host of 9 does not.
    const Case cases[] = {
        {"data of 65535", 3, 65535, true, "record too large"},
        {"host of 65536", 65536, 0, false, "target hello too large"},
        {"data of 65536", 1, 65536, false, "target hello too large"},
        {"record exactly full", 8, 65500, true, nullptr},
        {"record one over", 9, 65500, true, "record too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string host(c.host, 'h');
        const Bytes data(c.data, 0x33);
        const TargetHelloRequest req{.host = host, .port = 1, .initial_data = data, .client_id = {}};
        EXPECT_EQ(build_target_hello(req).has_value(), c.builds);
        auto framed = frame_target_hello(req);
        if (c.error == nullptr) {
            ASSERT_TRUE(framed);
            EXPECT_EQ(framed->size(), 5u + 65535u);
        } else {
            ASSERT_FALSE(framed);
            EXPECT_EQ(framed.error().kind, ErrorKind::InvalidInput);
            EXPECT_EQ(framed.error().text, c.error);
        }
    }
}

TEST(SyncToken, ShapeAndMac) {
    const auto key = test_key();
    for (int i = 0; i < 3; ++i) {
        auto token = sync_token(key);
        ASSERT_TRUE(token);
        EXPECT_TRUE(std::regex_match(*token, std::regex("v1:[0-9]+:[0-9a-f]{32}:[0-9a-f]{64}"))) << *token;
    }

    std::array<std::uint8_t, 16> nonce{};
    nonce[0] = 0xab;
    nonce[15] = 0x01;
    const auto at = std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1700000000500);
    auto token = sync_token_at(key, at, nonce);
    ASSERT_TRUE(token);
    const std::string signed_text = "1700000000:ab000000000000000000000000000001";
    // The signed text leaves out the "v1:" prefix, and the token carries the whole digest in hex,
    // not a half as in the client authentication. The 500 ms of the clock reading are dropped.
    EXPECT_EQ(*token, "v1:" + signed_text + ":" +
                          crypto::to_hex(crypto::hmac_sha256(key, crypto::as_bytes(signed_text))));
}

// Here a clock before the epoch is an error, whereas unix_seconds turns it into 0.
TEST(SyncToken, ClockBefore1970) {
    const auto at = std::chrono::system_clock::time_point{} - std::chrono::milliseconds(1500);
    auto token = sync_token_at(test_key(), at, {});
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().kind, ErrorKind::Other);
    EXPECT_EQ(token.error().text, "time before epoch: 1.5s");

    // The earliest reading the clock can hold (2^63 ns before) has no positive counterpart.
    auto at_min = sync_token_at(test_key(), std::chrono::system_clock::time_point::min(), {});
    ASSERT_FALSE(at_min);
    EXPECT_EQ(at_min.error().text, "time before epoch: 9223372036.854775808s");
}

}  // namespace
}  // namespace tessel::ovra2
