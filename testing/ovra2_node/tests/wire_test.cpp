/*
 * Exercises the node's handshake records, authentication, padding, target hello, sync token and
 * sealed datagrams, with script helpers playing the client and the node's own functions reading
 * the result. A fixed key, nonce and time are shared, so byte positions and time offsets can be
 * stated exactly. Failure cases start from a valid message, change one thing and often compare the
 * error text, which tells which check caught it and, in places, fixes the order of the checks.
 */
#include "ovra2_node/wire.hpp"

#include <cctype>

#include <gtest/gtest.h>

#include "crypto/digest.hpp"
#include "ovra2_node/script/script_client.hpp"

namespace {

using namespace ovra2_node;
namespace script = ovra2_script;

Key32 key_of(std::uint8_t fill) {
    Key32 k;
    k.fill(fill);
    return k;
}

const Key32 kPsk = key_of(0x42);
const script::Random12 kRandom = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
constexpr std::uint64_t kNow = 1700000000;

// Matches the defaults the tests sign with: node 0x1234, the password "secret" and the shared key.
// A second client is listed so that a lookup that knows just the first one would fail.
AuthPolicy policy() {
    AuthPolicy p;
    p.edge_psk = kPsk;
    p.node_id = 0x1234;
    p.clients = {client_id_of("secret"), client_id_of("other")};
    p.max_skew_seconds = 300;
    return p;
}

// The hello parsers take a record without its five-byte header. The record must hold at least
// those five bytes, or the iterator range is invalid.
Bytes body_of(const Bytes& record) {
    return Bytes(record.begin() + 5, record.end());
}

TEST(ClientHello, KnownRecordIsReadAndVerified) {
    auto auth = script::client_auth(kPsk, 0x1234, script::client_id("secret"), kNow, kRandom);
    ASSERT_EQ(auth.size(), 59u);
    // The node id is stored high byte first, as is the eight-byte time at offset 23, where
    // 1700000000 is 0x6553F100.
    EXPECT_EQ(auth[5], 0x12);
    EXPECT_EQ(auth[6], 0x34);
    EXPECT_EQ(Bytes(auth.begin() + 23, auth.begin() + 31), (Bytes{0, 0, 0, 0, 0x65, 0x53, 0xF1, 0x00}));
    // The MAC covers the first 43 bytes, and the first 16 of its 32 bytes are kept, which gives
    // the total of 43 + 16 = 59.
    auto mac = tessel::crypto::hmac_sha256(kPsk, ByteView(auth).first(43));
    EXPECT_TRUE(std::equal(mac.begin(), mac.begin() + 16, auth.begin() + 43));

    auto record = script::client_hello_record(auth);
    // The lengths nest: 157 bytes less the 5-byte record header leave 152 (0x98), and less the
    // 4-byte handshake header leave 148 (0x94).
    ASSERT_EQ(record.size(), 157u);
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 11),
              (Bytes{0x16, 0x03, 0x03, 0x00, 0x98, 0x01, 0x00, 0x00, 0x94, 0x03, 0x03}));

    auto header = parse_record_header(ByteView(record).first(5));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->type, record_type_handshake);
    EXPECT_EQ(header->length, 152);
    auto hello = parse_client_hello(body_of(record));
    ASSERT_TRUE(hello) << hello.error().text;
    EXPECT_EQ(hello->auth, auth);
    EXPECT_EQ(hello->session_id.size(), 32u);
    // The session id starts at 44, after 5 bytes of record header, 4 of handshake header, 2 of
    // version, 32 of random and 1 of id length.
    EXPECT_TRUE(std::equal(hello->session_id.begin(), hello->session_id.end(), record.begin() + 44));

    // The time is 299 seconds off, just inside the policy's limit of 300.
    auto ok = verify_client_auth(hello->auth, policy(), kNow + 299);
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(ok->client_id, client_id_of("secret"));
    EXPECT_EQ(ok->unix_seconds, kNow);
    EXPECT_EQ(ok->nonce, kRandom);
}

TEST(ClientHello, AuthFailuresNameTheirCause) {
    // Called without arguments this gives an auth block the policy accepts, so a row that passes
    // one changed argument fails for that reason alone. Such rows are signed after the change and
    // carry a MAC that fits their content.
    auto good = [](std::uint64_t secs = kNow, std::uint16_t node = 0x1234, std::string_view pw = "secret",
                   const Key32& psk = kPsk) {
        return script::client_auth(psk, node, script::client_id(pw), secs, kRandom);
    };
    auto flipped = good();
    // Byte 50 lies within the MAC at 43 to 58, so the signed content stays intact and just the
    // comparison fails.
    flipped[50] ^= 0x01;
    auto bad_version = good();
    // Byte 4 is changed without signing again, yet the expected error names the tag and not the
    // MAC, so the tag has to be checked first.
    bad_version[4] = 1;
    auto short_one = good();
    short_one.pop_back();
    struct Case {
        const char* name;
        Bytes auth;
        std::string text;
    } cases[] = {
        {"mac", flipped, "bad auth mac"},
        {"edge key", good(kNow, 0x1234, "secret", key_of(0x43)), "bad auth mac"},
        {"version", bad_version, "bad auth tag"},
        {"length", short_one, "bad auth length 58"},
        {"node", good(kNow, 7), "wrong node id 7"},
        {"password", good(kNow, 0x1234, "guess"), "unknown client id"},
        {"old", good(kNow - 301), "auth time off by 301s"},
        {"future", good(kNow + 301), "auth time off by 301s"},
    };
    // The time rows use 301 seconds, the first whole second beyond the limit, once in each
    // direction.
    for (const auto& c : cases) {
        auto r = verify_client_auth(c.auth, policy(), kNow);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text, c.text) << c.name;
    }
    EXPECT_TRUE(verify_client_auth(good(kNow, 0x1234, "other"), policy(), kNow));
}

TEST(ClientHello, MalformedWrappersAreRefused) {
    // Node id 1 and an empty client id would not pass the policy, but parsing and verifying are
    // separate steps and just the parser runs here.
    auto record = script::client_hello_record(script::client_auth(kPsk, 1, {}, kNow, kRandom));
    auto body = body_of(record);

    auto no_ext = body;
    // In the body the extension type is at 89 and 90, its length at 91 and 92, and the 59 auth
    // bytes fill 93 to 151, the end of the 152-byte body. A change to the hello's layout moves
    // these offsets.
    no_ext[89] = 0xFF;  // the private extension's type becomes 0xFFFF
    no_ext[90] = 0xFF;
    EXPECT_EQ(parse_client_hello(no_ext).error().text, "client hello without auth extension");

    auto cut = body;
    // The handshake length now promises one byte more than the body has.
    cut.pop_back();
    EXPECT_EQ(parse_client_hello(cut).error().text, "bad client hello length");

    auto long_ext = body;
    // With both length bytes replaced the claim is 0xFF00, or 65280 bytes, where 59 remain.
    long_ext[92] = 0x00;  // the private extension claims more than the record holds
    long_ext[91] = 0xFF;
    EXPECT_FALSE(parse_client_hello(long_ext));

    auto server_type = body;
    server_type[0] = 0x02;
    EXPECT_EQ(parse_client_hello(server_type).error().text, "not a client hello");

    // The first header has a type that is not accepted, the second a good type with version 0x0301
    // where 0x0303 is required.
    EXPECT_FALSE(parse_record_header(Bytes{0x15, 0x03, 0x03, 0, 1}));
    EXPECT_FALSE(parse_record_header(Bytes{0x16, 0x03, 0x01, 0, 1}));
}

TEST(ClientHello, ReplayIsRefusedWithinTheWindow) {
    ReplayGuard guard(300);
    ClientAuth a;
    a.unix_seconds = kNow;
    a.nonce = kRandom;
    EXPECT_TRUE(guard.first_use(a, kNow));
    EXPECT_FALSE(guard.first_use(a, kNow + 10));
    auto b = a;
    // One changed bit in the nonce makes a new use even though the time is the same, so the guard
    // must not go by time alone.
    b.nonce[0] ^= 1;
    EXPECT_TRUE(guard.first_use(b, kNow + 10));
    // Outside the window the skew check refuses the record anyway; the guard may forget it.
    EXPECT_TRUE(guard.first_use(a, kNow + 301));
}

TEST(Padding, RecordIsRecognised) {
    // The size passed in is that of the body: 400 is 0x0190 in the header, and the header's 5
    // bytes bring the record to 405.
    auto rec = script::padding_record(400);
    ASSERT_EQ(rec.size(), 405u);
    EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 9),
              (Bytes{0x17, 0x03, 0x03, 0x01, 0x90, 0x41, 0x32, 0x50, 0x44}));
    auto header = parse_record_header(ByteView(rec).first(5));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->type, record_type_data);
    EXPECT_EQ(header->length, 400);
    EXPECT_TRUE(is_padding_body(body_of(rec)));
    EXPECT_FALSE(is_padding_body(Bytes{'A', 'T', '2', 0}));
}

TEST(ServerHello, IsOneWellFormedRecordEchoingTheSession) {
    Bytes sid(32, 0xAB);
    auto rec = build_server_hello(sid);
    auto header = parse_record_header(ByteView(rec).first(5));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->type, record_type_handshake);
    EXPECT_EQ(header->length + 5u, rec.size());
    EXPECT_EQ(rec[5], 0x02);
    // The handshake length is a three-byte number, high byte first, that leaves out its own three
    // bytes and the type byte, hence the 4 added below.
    std::size_t hs_len = std::size_t{rec[6]} << 16 | std::size_t{rec[7]} << 8 | rec[8];
    EXPECT_EQ(hs_len + 4, header->length);
    EXPECT_EQ(rec[43], 32);
    EXPECT_TRUE(std::equal(sid.begin(), sid.end(), rec.begin() + 44));
    EXPECT_NE(build_server_hello(sid), rec);  // fresh random each time
}

TEST(TargetHello, ReadsHostPortAndFirstFlight) {
    auto id = script::client_id("secret");
    auto rec = script::target_hello_record(id, "a.b", 443, {});
    ASSERT_EQ(rec.size(), 35u);
    auto body = body_of(rec);
    EXPECT_EQ(body.size(), 30u);
    auto th = parse_target_hello(body);
    ASSERT_TRUE(th) << th.error().text;
    EXPECT_EQ(th->client_id, client_id_of("secret"));
    EXPECT_EQ(th->host, "a.b");
    EXPECT_EQ(th->port, 443);
    EXPECT_TRUE(th->initial.empty());

    // The data is far longer than the 16384 bytes TLS allows in a record, so the parser must not
    // apply that limit. Steps of 7 run through all 256 byte values before repeating, so shifted or
    // cut data would not compare equal.
    Bytes data(65000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7);
    auto big = parse_target_hello(body_of(script::target_hello_record(id, "10.0.0.1", 7, data)));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->initial, data);

    // The declared sizes must match the body exactly. The four bad bodies have one byte too many,
    // one byte of first data too few, a changed tag byte, and a cut after 26 of 30 bytes.
    auto trailing = body;
    trailing.push_back(0);
    auto short_data = body_of(script::target_hello_record(id, "a.b", 443, Bytes{1, 2}));
    short_data.pop_back();
    auto tag = body;
    tag[2] = '3';
    for (const auto& bad : {trailing, short_data, tag, Bytes(body.begin(), body.begin() + 26)})
        EXPECT_FALSE(parse_target_hello(bad));
    EXPECT_EQ(parse_target_hello(body_of(script::target_hello_record(id, "", 443, {}))).error().text,
              "empty target host");
}

TEST(SyncToken, OnlyAFreshTokenUnderTheEdgeKeyPasses) {
    auto token = script::sync_token(kPsk, kNow);
    EXPECT_TRUE(verify_sync_token(token, kPsk, kNow + 100, 300));
    EXPECT_EQ(verify_sync_token(token, key_of(1), kNow, 300).error().text, "bad sync token mac");
    EXPECT_EQ(verify_sync_token(token, kPsk, kNow + 301, 300).error().text, "sync token off by 301s");

    auto last_colon = token.rfind(':');
    auto upper = token;
    // Upper-case letters in the last field count as a format error, not as a MAC mismatch, so the
    // token has a single accepted spelling.
    for (auto i = last_colon + 1; i < upper.size(); ++i)
        upper[i] = static_cast<char>(std::toupper(upper[i]));
    // The search starts at 3 to skip the colon of "v1:", so the time field alone is replaced. The
    // token stays well formed and fails on the MAC, which shows that the time is signed.
    auto tampered_time = "v1:1700000001" + token.substr(token.find(':', 3));
    for (const auto& bad : {std::string(""), std::string("v1:1:2"), "v2" + token.substr(2),
                            token.substr(0, last_colon), token + ":x", upper})
        EXPECT_EQ(verify_sync_token(bad, kPsk, kNow, 300).error().text, "bad sync token") << bad;
    EXPECT_EQ(verify_sync_token(tampered_time, kPsk, kNow, 300).error().text, "bad sync token mac");
}

// Blank input gives the default path, surrounding spaces are trimmed, and a missing leading slash
// is added.
TEST(SyncToken, UpgradePathDefaults) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {{"", "/api/sync"}, {"   ", "/api/sync"}, {"ws", "/ws"}, {"/x", "/x"}, {" /y ", "/y"}};
    for (const auto& c : cases)
        EXPECT_EQ(ws_path_normalized(c.in), c.out) << c.in;
}

// Holds two cipher objects made from the same key bytes, one for the node's side and one for the
// client's. Members are initialised in the order they are declared, so key_bytes must stay above
// both.
class Datagrams : public ::testing::Test {
  protected:
    Key32 key_bytes = key_of(0x17);
    tessel::crypto::Aead key =
        *tessel::crypto::Aead::create(tessel::crypto::AeadAlgorithm::Aes256Gcm, key_bytes);
    tessel::crypto::Aead client =
        *tessel::crypto::Aead::create(tessel::crypto::AeadAlgorithm::Aes256Gcm, key_bytes);
    Bytes payload{'p', 'i', 'n', 'g'};

    Bytes datagram(std::uint16_t node = 0x1234, std::string_view pw = "secret") {
        return script::client_datagram(client, node, script::client_id(pw), 0xDEADBEEF01, "10.0.0.2", 53,
                                       payload);
    }
};

TEST_F(Datagrams, ClientDatagramOpens) {
    auto d = datagram();
    d.insert(d.end(), {9, 9, 9});  // bytes after the body are ignored
    auto hello = open_client_datagram(key, d, policy());
    ASSERT_TRUE(hello) << hello.error().text;
    EXPECT_EQ(hello->session_id, 0xDEADBEEF01u);
    EXPECT_EQ(hello->host, "10.0.0.2");
    EXPECT_EQ(hello->port, 53);
    EXPECT_EQ(hello->payload, payload);
    EXPECT_EQ(hello->client_id, client_id_of("secret"));
}

TEST_F(Datagrams, BrokenDatagramsAreDropped) {
    auto d = datagram();
    auto past_end = d;
    // Byte 3 is the low byte of the declared length.
    past_end[3] += 1;  // declared body one byte longer than the datagram
    auto magic = d;
    // Byte 5 is inside the STUN magic cookie at 4 to 7, the same four bytes the reply test checks.
    magic[5] ^= 0xFF;
    auto sealed = d;
    sealed.back() ^= 1;
    struct Case {
        const char* name;
        Bytes bytes;
        std::string text;
    } cases[] = {
        {"past end", past_end, "envelope past datagram"},
        {"magic", magic, "not a binding request"},
        {"tag", sealed, "datagram open failed"},
        {"short", Bytes(d.begin(), d.begin() + 19), "not a binding request"},
        {"node", datagram(1), "wrong node id 1"},
        {"password", datagram(0x1234, "guess"), "unknown client id"},
    };
    // The node and password rows are sealed correctly, so they open and fail only against the
    // policy; the other rows fail before that.
    for (const auto& c : cases) {
        auto r = open_client_datagram(key, c.bytes, policy());
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text, c.text) << c.name;
    }
}

TEST_F(Datagrams, ReplyOpensOnTheClient) {
    auto reply = seal_reply_datagram(key, 0x0102030405060708, payload);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 20 + 15 + payload.size() + 28);
    EXPECT_EQ((Bytes{(*reply)[4], (*reply)[5], (*reply)[6], (*reply)[7]}), (Bytes{0x21, 0x12, 0xA4, 0x42}));
    auto opened = script::open_reply(client, *reply);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->session, 0x0102030405060708u);
    EXPECT_EQ(opened->payload, payload);
    // The limit comes from a 16-bit length that leaves out the first 20 bytes: 65535 - 15 - 28 =
    // 65492 payload bytes fit, and one more is refused.
    EXPECT_FALSE(seal_reply_datagram(key, 1, Bytes(65535 - 15 - 28 + 1)));
    EXPECT_TRUE(seal_reply_datagram(key, 1, Bytes(65535 - 15 - 28)));
}

}  // namespace
