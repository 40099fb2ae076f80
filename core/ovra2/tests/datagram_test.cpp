/*
 * Checks the UDP messages byte by byte, with node replies put together here and not by the code
 * under test. Outgoing, a hello is encoded, sealed under the shared key and placed behind a
 * 20-byte STUN-style header; the tests cut the datagram at fixed offsets and open it with the
 * plain AEAD call. Incoming, lu2, node_seal and envelope build a reply from the inside out, and
 * open_udp_datagram must return its payload or the error of the layer that refused it. The Layout
 * test fixes the encoding of the hello, which lets later tests use build_udp_hello as their
 * expected value.
 */
#include "ovra2/datagram.hpp"

#include <set>

#include <gtest/gtest.h>

#include "crypto/aead.hpp"
#include "test_bytes.hpp"

namespace tessel::ovra2 {
namespace {

using namespace ovra2_test;

const Bytes key_bytes(32, 0x42);

// Each byte is different, so a client id written in the wrong order or cut short would show in the
// layout.
ClientId udp_client_id() {
    ClientId id;
    for (std::size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<std::uint8_t>(0x10 + i);
    return id;
}

// The node's side, written from the layout alone: nonce, ciphertext, tag under the shared key.
Bytes node_seal(const Bytes& plaintext, const Bytes& nonce = Bytes(12, 0x07)) {
    // The default nonce is fixed, which makes replies repeatable. That is for tests only: AES-GCM
    // must not use a nonce twice under one key in real traffic. The result is 28 bytes longer than
    // the plaintext, 12 for the nonce and 16 for the tag.
    auto sealed = crypto::aead_seal(crypto::AeadAlgorithm::Aes256Gcm, key_bytes, nonce, plaintext);
    EXPECT_TRUE(sealed);
    return concat({nonce, *sealed});
}

// Builds a reply's plaintext: 3 bytes of tag, 2 of version, 8 of session and 2 of payload length,
// 15 in all before the payload, with numbers high byte first. Version and tag are parameters so
// that a case can get them wrong.
Bytes lu2(std::uint64_t session, const Bytes& payload, int version = 2, std::string_view tag = "LU2") {
    Bytes out = concat({text(tag), bytes({0x00, version})});
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(session >> shift));
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size()));
    return concat({out, payload});
}

// The declared length is separate from the body so that a case can claim more than it sends. The
// header is 2 bytes of type, 2 of length, 4 of cookie and 12 of transaction id.
Bytes envelope(const Bytes& body, std::size_t declared) {
    return concat({bytes({0x01, 0x01, static_cast<int>(declared >> 8), static_cast<int>(declared & 0xff),
                          0x21, 0x12, 0xa4, 0x42}),
                   Bytes(12, 0xee), body});
}
Bytes envelope(const Bytes& body) {
    return envelope(body, body.size());
}

TEST(UdpHello, Layout) {
    const ClientId id = udp_client_id();
    const Bytes payload = text("query");
    auto au2 = build_udp_hello({.node_id = 0x0102,
                                .client_id = id,
                                .session_id = 0x1122334455667788,
                                .host = "dns.example",
                                .port = 53,
                                .payload = payload});
    ASSERT_TRUE(au2);
    EXPECT_EQ(*au2, concat({bytes({0x41, 0x55, 0x32, 0x00, 0x02, 0x01, 0x02}), Bytes(id.begin(), id.end()),
                            bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x00, 0x0b}),
                            text("dns.example"), bytes({0x00, 0x35, 0x00, 0x05}), payload}));
    // 37 is the part that is always there: 3 tag, 2 version, 2 node id, 16 client id, 8 session,
    // and 2 each for host length, port and payload length.
    EXPECT_EQ(au2->size(), 37u + 11 + 5);

    // 65536 is one more than a two-byte length can hold; cut to 16 bits it would be written as 0,
    // so the build has to refuse it.
    const std::string long_host(65536, 'h');
    const Bytes long_payload(65536, 0);
    EXPECT_FALSE(build_udp_hello({.host = long_host}));
    EXPECT_FALSE(build_udp_hello({.host = "h", .payload = long_payload}));
}

TEST(UdpDatagram, SealedAsTheNodeReadsIt) {
    const AeadKey key(key_bytes);
    const Bytes payload = text("hello over udp");
    const UdpHelloRequest req{.node_id = 0xbeef,
                              .client_id = udp_client_id(),
                              .session_id = 42,
                              .host = "2001:db8::1",
                              .port = 53,
                              .payload = payload};
    auto dgram = seal_udp_datagram(key, req);
    ASSERT_TRUE(dgram);
    const auto au2 = *build_udp_hello(req);
    // The body is the node id in clear (2), the hello, and nonce plus tag (28). Here the hello is
    // 37 + 11 + 14 = 62 bytes, so the body is 92 and the datagram 112.
    const std::size_t body = 2 + au2.size() + 28;
    ASSERT_EQ(dgram->size(), 20 + body);
    EXPECT_EQ(slice(*dgram, 0, 8), bytes({0x00, 0x01, static_cast<int>(body >> 8),
                                          static_cast<int>(body & 0xff), 0x21, 0x12, 0xa4, 0x42}));
    // The node id stands in front of the sealed part as well as inside it, so it can be read
    // without opening the message. The nonce follows at 22 and the ciphertext at 34.
    EXPECT_EQ(slice(*dgram, 20, 2), bytes({0xbe, 0xef}));
    const Bytes nonce = slice(*dgram, 22, 12);
    const Bytes sealed = slice(*dgram, 34, dgram->size() - 34);
    auto opened = crypto::aead_open(crypto::AeadAlgorithm::Aes256Gcm, key_bytes, nonce, sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, au2);

    // Transaction id and nonce are fresh for every datagram.
    auto again = seal_udp_datagram(key, req);
    ASSERT_TRUE(again);
    EXPECT_NE(slice(*dgram, 8, 12), slice(*again, 8, 12));
    EXPECT_NE(slice(*dgram, 22, 12), slice(*again, 22, 12));
}

// One sealer for a flow's datagrams: its buffers shrink and grow between datagrams, a datagram
// it refused leaves it as it was, and every datagram has a transaction id and nonce of its own
// (past one draw of random bytes too).
TEST(UdpDatagram, SealerKeepsEachDatagramWhole) {
    const AeadKey key(key_bytes);
    DatagramSealer sealer(key);
    const std::string too_long(65536, 'h');
    const Bytes big(1200, 0xab), small = text("x");
    Bytes out;
    // Holds transaction ids and nonces together, so a repeat within either kind or between the two
    // makes the set smaller than the count. 40 rounds of 3 datagrams give 240 values.
    std::set<Bytes> fresh;
    std::size_t sealed = 0;
    for (int round = 0; round < 40; ++round)
        for (const Bytes* payload : {&big, &small, static_cast<const Bytes*>(nullptr), &big}) {
            if (!payload) {
                // The refusal falls between a small and a big datagram, so the next seal shows
                // whether the failed one left anything behind in the sealer's buffers.
                auto refused = sealer.seal({.host = too_long}, out);
                ASSERT_FALSE(refused);
                EXPECT_EQ(refused.error().text, "udp packet too large");
                continue;
            }
            const UdpHelloRequest req{
                .node_id = 7, .session_id = 9, .host = "192.0.2.1", .port = 53, .payload = *payload};
            ASSERT_TRUE(sealer.seal(req, out));
            const auto au2 = *build_udp_hello(req);
            ASSERT_EQ(out.size(), 20 + 2 + au2.size() + 28);
            auto opened = crypto::aead_open(crypto::AeadAlgorithm::Aes256Gcm, key_bytes, slice(out, 22, 12),
                                            slice(out, 34, out.size() - 34));
            ASSERT_TRUE(opened);
            EXPECT_EQ(*opened, au2);
            fresh.insert(slice(out, 8, 12));
            fresh.insert(slice(out, 22, 12));
            sealed += 2;
        }
    EXPECT_EQ(fresh.size(), sealed);
}

TEST(UdpDatagram, SenderSizeLimits) {
    const AeadKey key(key_bytes);
    struct Case {
        const char* name;
        std::size_t host, payload;
        const char* error;
    };
    // body = 2 + 37 + host + payload + 28, at most 65535: host + payload at most 65468.
    const Case cases[] = {
        {"body exactly full", 68, 65400, nullptr},
        {"body one over", 69, 65400, "stun too large"},
        {"payload over 65535", 1, 65536, "udp packet too large"},
        {"host over 65535", 65536, 0, "udp packet too large"},
    };
    // The rows with an oversized payload or host would overflow the body too, yet they report the
    // packet error, so the two-byte fields are checked before the total. 68 + 65400 gives a body
    // of exactly 65535; one more byte no longer fits the header's length.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string host(c.host, 'h');
        const Bytes payload(c.payload, 0);
        auto dgram = seal_udp_datagram(key, {.host = host, .payload = payload});
        if (c.error == nullptr) {
            ASSERT_TRUE(dgram);
            EXPECT_EQ(dgram->size(), 20u + 65535u);
        } else {
            ASSERT_FALSE(dgram);
            EXPECT_EQ(dgram.error().kind, ErrorKind::InvalidInput);
            EXPECT_EQ(dgram.error().text, c.error);
        }
    }
}

TEST(UdpDatagram, ReceiverAcceptsAndDrops) {
    const AeadKey key(key_bytes);
    const Bytes payload = text("answer");
    const Bytes good_body = node_seal(lu2(7, payload));
    Bytes bad_tag = good_body;
    // The AEAD tag is the last 16 bytes, so flipping one bit at the very end spoils only the tag.
    // In bad_cookie, index 7 is the last byte of the cookie.
    bad_tag.back() ^= 1;
    Bytes bad_cookie = envelope(good_body);
    bad_cookie[7] ^= 1;
    Bytes short_lu2 = lu2(7, {});
    // Leaves 14 bytes, one fewer than the fixed part, so even the length field is incomplete.
    short_lu2.pop_back();
    Bytes overlong = lu2(7, payload);
    // Byte 14 is the low byte of the payload length: it now claims 7 bytes where 6 follow.
    overlong[14] = static_cast<std::uint8_t>(payload.size() + 1);

    struct Case {
        const char* name;
        Bytes datagram;
        const char* error;  // nullptr: accepted with `want`
        Bytes want = {};
    };
    // The refused rows go from the outside in: envelope, then AEAD, then plaintext, each with its
    // own error text. At both outer and inner level the length field decides where the data ends,
    // so extra bytes are ignored, but a length that reaches past the data is refused.
    const Case cases[] = {
        {"valid", envelope(good_body), nullptr, payload},
        {"trailing bytes after the body", concat({envelope(good_body), Bytes(9, 0xcc)}), nullptr, payload},
        {"trailing bytes after the payload", envelope(node_seal(concat({lu2(7, payload), text("xyz")}))),
         nullptr, payload},
        {"empty payload", envelope(node_seal(lu2(7, {}))), nullptr, {}},
        {"declared length one past the datagram", envelope(good_body, good_body.size() + 1),
         "bad ovra2 datagram envelope"},
        {"shorter than the header", Bytes(19, 0), "bad ovra2 datagram envelope"},
        {"wrong cookie", bad_cookie, "bad ovra2 datagram envelope"},
        {"body shorter than 28", envelope(Bytes(27, 0)), "ovra2 aead open failed"},
        {"tag does not verify", envelope(bad_tag), "ovra2 aead open failed"},
        {"version 1", envelope(node_seal(lu2(7, payload, 1))), "bad ovra2 udp reply"},
        {"wrong tag", envelope(node_seal(lu2(7, payload, 2, "LU3"))), "bad ovra2 udp reply"},
        {"plaintext under 15 bytes", envelope(node_seal(short_lu2)), "bad ovra2 udp reply"},
        {"payload length one past", envelope(node_seal(overlong)), "bad ovra2 udp reply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = open_udp_datagram(key, c.datagram);
        if (c.error == nullptr) {
            ASSERT_TRUE(reply) << reply.error().text;
            EXPECT_EQ(reply->session_id, 7u);
            EXPECT_EQ(Bytes(reply->payload().begin(), reply->payload().end()), c.want);
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().kind, ErrorKind::InvalidData);
            EXPECT_EQ(reply.error().text, c.error);
        }
    }
}

TEST(AeadKey, SealRandomAndOpen) {
    const AeadKey key(key_bytes);
    const Bytes plain = text("datagram plaintext");
    auto a = key.seal_random(plain), b = key.seal_random(plain);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), plain.size() + 28);
    EXPECT_NE(slice(*a, 0, 12), slice(*b, 0, 12));
    auto opened = key.open(*a);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
    // Another key's message does not open.
    EXPECT_FALSE(AeadKey(Bytes(32, 0x43)).open(*a));
    // 27 bytes can't hold a 12-byte nonce and a 16-byte tag, so this must fail cleanly instead of
    // reading past the end. 28 bytes, as below, is a valid message with empty plaintext.
    EXPECT_FALSE(key.open(slice(*a, 0, 27)));
    auto empty = key.seal_random({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 28u);
    EXPECT_TRUE(key.open(*empty));
}

TEST(AeadKeyDeathTest, WrongKeyLengthStops) {
    // A wrong length here ends the process, while a bad key in the config comes back as an error
    // from build_ovra2_config; callers must have checked the length first. EXPECT_DEATH runs the
    // statement in a child process and matches the text against its error output.
    EXPECT_DEATH(AeadKey(Bytes(31, 0)), "AES-256-GCM key");
}

TEST(SessionId, Random) {
    // Two random 64-bit ids could be equal by chance, but only about once in 2^64 runs.
    EXPECT_NE(random_session_id(), random_session_id());
}

}  // namespace
}  // namespace tessel::ovra2
