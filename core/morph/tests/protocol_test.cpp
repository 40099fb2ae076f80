// Wire formats against fixed vectors (computed independently of this code) and the size and
// parsing rules, plus the pool's freshness rules.

#include <gtest/gtest.h>

#include <regex>

#include "crypto/x25519.hpp"
#include "helpers.hpp"
#include "morph/protocol.hpp"
#include "morph/warm_pool.hpp"

namespace tessel::morph {
namespace {

using testing::bytes_of;
using testing::hex;
using testing::hex_array;

// Static secret 01..20, ephemeral secret 40..5f; timestamp 1700000000, auth id 0x01020304,
// padding aabbcc, target example.com:443, initial "GET / HTTP/1.1\r\n\r\n".
constexpr std::string_view kStaticPub = "07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c";
// The session keys and base nonces expected from derive_session_keys for kEphPub and kShared, one
// pair for each direction (c2s and s2c).
constexpr std::string_view kC2sKey = "9e7dcd822d55e8d5e0b7f894129b9acfaea796fac649e60e5efacb0dca52d733";
constexpr std::string_view kS2cKey = "5b904d98c25354919383c10af60680da2fd9e1c783e89b535c928fd79a8b8871";
// Twelve-byte base nonces; frame_nonce mixes the frame counter into them.
constexpr std::string_view kC2sNonce = "e5c0ca4585bb385e46676f52";
constexpr std::string_view kS2cNonce = "ec7aac02fa4f8674856ab20f";
// Public half of the ephemeral secret 40..5f; it also stands in clear in kWire, right after the
// first byte.
constexpr std::string_view kEphPub = "79a631eede1bf9c98f12032cdeadd0e7a079398fc786b88cc846ec89af85a51a";
constexpr std::string_view kShared = "ae4440cc8d7faddb2894172b78e3d745cafa0098bcc10d7ee0fda08fa85a9a2e";
// Reads as 000000006553f100 (timestamp 1700000000), 01020304 (auth id), a byte 01, 03 (padding
// length) and aabbcc; then 03, 0b (name length 11), the name and 01bb (port 443); then 0012 (18
// initial bytes) and those bytes. That makes 52 bytes.
constexpr std::string_view kPlaintext =
    "000000006553f100010203040103aabbcc030b6578616d706c652e636f6d01bb0012474554202f20485454502f312e310d0a0d0"
    "a";
// One byte 01, the 32-byte ephemeral public key, then the 52 sealed bytes and a 16-byte tag: 101
// bytes in all.
constexpr std::string_view kWire =
    "0179a631eede1bf9c98f12032cdeadd0e7a079398fc786b88cc846ec89af85a51a10d7cfac2a99d2feaace2b44b1f22827ba33e4"
    "2c9d"
    "ff98c4732494dd27339c5d7a8eac816fd425ad5ea167ea833ba1742d9f2f76316451bf3039dfac72755a508886b403";
// kWire in unpadded base64url: 101 bytes give 135 characters.
constexpr std::string_view kText =
    "AXmmMe7eG_nJjxIDLN6t0OegeTmPx4a4jMhG7ImvhaUaENfPrCqZ0v6qzitEsfIoJ7oz5Cyd_5jEcySU3ScznF16jqyBb9QlrV6hZ-"
    "qDO6F0"
    "LZ8vdjFkUb8wOd-scnVaUIiGtAM";
// c2s frame 1 of "hello", s2c frame 0 of "world".
constexpr std::string_view kFrameC2s1 = "d4fb1913c105b76e43b4372ab371f5309c8fdf311d";
// Each frame is the five bytes of text plus a 16-byte tag.
constexpr std::string_view kFrameS2c0 = "33b31d628da2223ba3c79864cf652b43a0c1697afe";

// A fixed secret makes the sealed flight reproducible, which is what allows a comparison with
// stored bytes.
crypto::X25519Key ephemeral_secret() {
    crypto::X25519Key e{};
    for (std::size_t i = 0; i < e.size(); ++i)
        e[i] = static_cast<std::uint8_t>(0x40 + i);
    return e;
}

TEST(MorphKeySchedule, MatchesVectors) {
    // Starts from the stored shared secret, so no curve arithmetic is involved and a failure here
    // points at the key derivation alone.
    const auto keys = derive_session_keys(hex_array<32>(kEphPub), hex_array<32>(kShared));
    EXPECT_EQ(crypto::to_hex(keys.c2s_key), kC2sKey);
    EXPECT_EQ(crypto::to_hex(keys.s2c_key), kS2cKey);
    EXPECT_EQ(crypto::to_hex(keys.c2s_nonce), kC2sNonce);
    EXPECT_EQ(crypto::to_hex(keys.s2c_nonce), kS2cNonce);
}

TEST(MorphFirstFlight, SealedBytesTextAndFirstFramesMatchVectors) {
    const auto block = encode_target_block(testing::target_of("example.com:443"));
    ASSERT_TRUE(block);
    const auto plaintext = first_flight_plaintext(1700000000, 0x01020304, hex("aabbcc"), *block,
                                                  bytes_of("GET / HTTP/1.1\r\n\r\n"));
    // The plaintext is checked before sealing: a layout mistake shows here in readable hex instead
    // of as an unexplained difference in the ciphertext.
    EXPECT_EQ(crypto::to_hex(plaintext), kPlaintext);

    auto sealed = seal_first_flight(ephemeral_secret(), hex_array<32>(kStaticPub), plaintext);
    ASSERT_TRUE(sealed) << sealed.error().text;
    EXPECT_EQ(crypto::to_hex(sealed->wire), kWire);
    EXPECT_EQ(base64url_encode(sealed->wire), kText);

    // The data frames go on from counter 1 in the client's direction, 0 in the node's.
    EXPECT_EQ(sealed->sealer.counter(), 1u);
    const auto hello = bytes_of("hello");
    // The output buffer must have room for the 16-byte tag after the text.
    tessel::Bytes frame(hello.size() + 16);
    ASSERT_TRUE(sealed->sealer.seal_into(hello, {}, frame));
    EXPECT_EQ(crypto::to_hex(frame), kFrameC2s1);

    auto from_node = hex(kFrameS2c0);
    // Decrypts inside the buffer and returns the plaintext length; the tag's bytes stay behind it,
    // so only the first *opened bytes are read.
    auto opened = sealed->opener.open_in_place(from_node);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(from_node.begin(), from_node.begin() + static_cast<std::ptrdiff_t>(*opened)),
              "world");
    EXPECT_EQ(sealed->opener.counter(), 1u);
}

TEST(MorphFirstFlight, AnyChangeToVersionOrEphemeralKeyBreaksTheTag) {
    const auto wire = hex(kWire);
    const auto keys = derive_session_keys(hex_array<32>(kEphPub), hex_array<32>(kShared));
    // Byte 0 is the version, 1 and 32 are the first and last byte of the ephemeral key.
    for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{32}}) {
        auto bad = wire;
        bad[i] ^= 0x80;
        // The keys stay the right ones, derived from the unchanged key, so only the 33 header
        // bytes passed as associated data can make the tag fail.
        auto opened = crypto::aead_open(crypto::AeadAlgorithm::ChaCha20Poly1305, keys.c2s_key, keys.c2s_nonce,
                                        tessel::ByteView(bad).subspan(33), tessel::ByteView(bad).first(33));
        EXPECT_FALSE(opened) << "byte " << i;
    }
    // The control: the same call with the untouched wire succeeds, so the refusals above come from
    // the flipped bits and not from wrong arguments.
    auto good = crypto::aead_open(crypto::AeadAlgorithm::ChaCha20Poly1305, keys.c2s_key, keys.c2s_nonce,
                                  tessel::ByteView(wire).subspan(33), tessel::ByteView(wire).first(33));
    ASSERT_TRUE(good);
    EXPECT_EQ(crypto::to_hex(*good), kPlaintext);
}

TEST(MorphFirstFlight, SizesOfTheSmallestAndLargestFlights) {
    const auto pub = hex_array<32>(kStaticPub);
    const auto v4 = *encode_target_block(testing::target_of("1.2.3.4:80"));
    const auto small = first_flight_plaintext(1, 2, {}, v4, {});
    // 14 fixed bytes plus 7 for the target: kind, four address bytes and two for the port.
    EXPECT_EQ(small.size(), 21u);
    auto sealed = seal_first_flight(ephemeral_secret(), pub, small);
    ASSERT_TRUE(sealed);
    // 33 header bytes + 21 + a 16-byte tag = 70. In base64url that is 23 full groups and one byte
    // over: 23 * 4 + 2 = 94 characters.
    EXPECT_EQ(sealed->wire.size(), 70u);
    EXPECT_EQ(base64url_encode(sealed->wire).size(), 94u);

    // Largest: 64 bytes of padding, a 253-byte name and 1500 initial bytes.
    const auto block = *encode_target_block(net::Target::named(std::string(253, 'a'), 443));
    const tessel::Bytes padding(64, 0xFF), initial(1500, 0xFE);
    const auto large = first_flight_plaintext(1, 2, padding, block, initial);
    // 14 + 64 padding + 257 target + 2 length + 1500 initial = 1837. Sealed that makes 1886 bytes,
    // and 2515 characters of text.
    EXPECT_EQ(large.size(), 1837u);
    auto big = seal_first_flight(ephemeral_secret(), pub, large);
    ASSERT_TRUE(big);
    const auto text = base64url_encode(big->wire);
    EXPECT_EQ(text.size(), 2515u);
    // These characters belong to padding and the standard alphabet; their absence shows the
    // URL-safe form without padding.
    EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);

    // One byte over the limit: 2019 bytes here plus the 14 fixed ones make 2033, and the tag
    // brings the sealed part to 2049, above 2048.
    const tessel::Bytes too_much(2048 - 16 + 1 - 14, 0);
    auto refused = seal_first_flight(ephemeral_secret(), pub, first_flight_plaintext(1, 2, {}, too_much, {}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "first flight sealed too large");
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput);
}

TEST(MorphFirstFlight, CarriedBytesAndPaddingRules) {
    EXPECT_EQ(carried_initial_length(0), 0u);
    EXPECT_EQ(carried_initial_length(1500), 1500u);
    EXPECT_EQ(carried_initial_length(1501), 0u);
    // With carried bytes the padding stays within 0 to 64: 255 gives 60, the remainder by 65.
    // Without them, 254 stays as it is and 255 wraps to 0.
    EXPECT_EQ(padding_length(255, true), 60u);
    EXPECT_EQ(padding_length(64, true), 64u);
    EXPECT_EQ(padding_length(254, false), 254u);
    EXPECT_EQ(padding_length(255, false), 0u);
    // Without carried bytes there is no length field either.
    const auto block = *encode_target_block(testing::target_of("1.2.3.4:80"));
    EXPECT_EQ(first_flight_plaintext(0, 0, {}, block, {}).size(), 14u + 7u);
    EXPECT_EQ(first_flight_plaintext(0, 0, {}, block, tessel::Bytes(1500, 1)).size(), 14u + 7u + 2u + 1500u);
    // Index 21 is the first byte after the 14 fixed and 7 target bytes. The length is big-endian:
    // 1500 = 0x05DC.
    EXPECT_EQ(first_flight_plaintext(0, 0, {}, block, tessel::Bytes(1500, 1))[21], 0x05);
    EXPECT_EQ(first_flight_plaintext(0, 0, {}, block, tessel::Bytes(1500, 1))[22], 0xDC);
}

// Each target as a listener hands it on: a name as the client wrote it (white space and all),
// an address literal as the address.
TEST(MorphTarget, EncodesTargets) {
    struct Case {
        net::Target target;
        std::string_view block_hex;
    };
    const auto named = [](std::string name, std::uint16_t port) { return net::Target::named(std::move(name), port); };
    // A block is a kind byte, the address and a two-byte port. Kind 01 has 4 address bytes, 02 has
    // 16, and 03 has a length byte and the name. Leading white space, U+00A0 included, does not
    // stop a literal from being read as an address, but a trailing space, a leading zero or a zone
    // suffix keeps the text a name.
    const Case cases[] = {
        {named("example.org", 443), "030b6578616d706c652e6f726701bb"},
        {named("1.2.3.4", 80), "01010203040050"},
        {named("2001:db8::1", 8443), "0220010db800000000000000000000000120fb"},
        {named("::1", 443), "020000000000000000000000000000000101bb"},
        {named("", 443), "030001bb"},
        {named("  \t1.2.3.4", 80), "01010203040050"},
        {named("\xC2\xA0"
               "1.2.3.4",
               80),
         "01010203040050"},
        {named("01.2.3.4", 80), "030830312e322e332e340050"},
        {named("example.org ", 80), "030c6578616d706c652e6f7267200050"},
        {named("fe80::1%1", 80), "0309666538303a3a3125310050"},
    };
    for (const auto& c : cases) {
        auto block = encode_target_block(c.target);
        ASSERT_TRUE(block) << c.target.text() << ": " << block.error().text;
        EXPECT_EQ(crypto::to_hex(*block), c.block_hex) << c.target.text();
    }
    auto long_ok = encode_target_block(named(std::string(253, 'n'), 1));
    ASSERT_TRUE(long_ok);
    // Kind, length, 253 characters and two port bytes; one character more is refused below.
    EXPECT_EQ(long_ok->size(), 257u);
    auto too_long = encode_target_block(named(std::string(254, 'n'), 1));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().text, "host too long");
    EXPECT_EQ(too_long.error().kind, ErrorKind::InvalidInput);
}

TEST(MorphTarget, KindNamesForLogLines) {
    const auto named = [](std::string name) { return net::Target::named(std::move(name), 443); };
    const std::vector<std::pair<net::Target, std::string_view>> cases = {
        {named(""), "empty"},
        {named("1.2.3.4"), "ip"},
        {named("2001:db8::1"), "ip"},
        {named("[[::1]]"), "ip"},
        {named("example.org"), "domain"},
        {named(" 1.2.3.4"), "domain"},
        {named("[]"), "empty"},
    };
    for (const auto& [target, kind] : cases)
        EXPECT_EQ(target_kind_name(target), kind) << target.text();
}

TEST(MorphUpgrade, RequestPathUrlHostAndServerName) {
    // The number becomes 16 lowercase hex digits, zero-padded, and goes in front of the query. A
    // lone "?" disappears, and only the first "?" splits path from query.
    EXPECT_EQ(request_path("/api/v3/sync", 255), "/api/v3/sync/00000000000000ff");
    EXPECT_EQ(request_path("/ws?x=1", 0xABCDEF0123456789ULL), "/ws/abcdef0123456789?x=1");
    EXPECT_EQ(request_path("/ws?", 1), "/ws/0000000000000001");
    EXPECT_EQ(request_path("/a?b?c", 1), "/a/0000000000000001?b?c");

    // The first non-empty argument wins.
    EXPECT_EQ(url_host("sni.example", "root.example", "1.2.3.4"), "sni.example");
    EXPECT_EQ(url_host("", "root.example", "1.2.3.4"), "root.example");
    EXPECT_EQ(url_host("", "", "1.2.3.4"), "1.2.3.4");

    const std::regex labelled("[0-9a-f]{7}\\.root\\.example");
    EXPECT_TRUE(std::regex_match(tls_server_name("root.example", "sni", "srv", 0x12345678), labelled));
    // The label always has seven hex digits, so small values are zero-padded.
    EXPECT_EQ(tls_server_name("root.example", "sni", "srv", 0x0000000F), "000000f.root.example");
    // A root without a dot gets no label and is used as it stands.
    EXPECT_EQ(tls_server_name("rootless", "sni", "srv", 7), "rootless");
    EXPECT_EQ(tls_server_name("", "sni", "srv", 7), "sni");
    EXPECT_EQ(tls_server_name("", "", "srv", 7), "srv");

    // An empty result means that the name is usable; for the bad names only the presence of a
    // message is checked, not its wording.
    for (std::string_view ok : {"morph.test", "a-b.c_d.example.", "1.2.3.4", "2001:db8::1", "x1.example.com"})
        EXPECT_EQ(server_name_problem(ok), "") << ok;
    for (std::string_view bad : {"", "-a.example", "a-.example", "a..b", "bad name", "1.2.3.256", "exa!mple"})
        EXPECT_NE(server_name_problem(bad), "") << bad;
}

TEST(MorphUpgrade, SpreadIsDeterministicAndBelowFifty) {
    EXPECT_EQ(upgrade_spread_ms(0), 0u);
    // x = 1 * 6364136223846793005, (x >> 33) % 50.
    EXPECT_EQ(upgrade_spread_ms(1), (6364136223846793005ULL >> 33) % 50);
    // Samples 101 values in steps of 997 rather than walking the whole range.
    for (std::uint64_t d = 0; d < 100000; d += 997)
        EXPECT_LT(upgrade_spread_ms(d), 50u);
}

TEST(MorphFrames, NoncesAndIncomingSizeLimits) {
    const auto base = hex_array<12>("000102030405060708090a0b");
    EXPECT_EQ(crypto::to_hex(frame_nonce(base, 0)), "000102030405060708090a0b");
    // The counter is XORed big-endian into the last eight bytes, so counter 1 turns the final 0b
    // into 0a. The first four bytes never change.
    EXPECT_EQ(crypto::to_hex(frame_nonce(base, 1)), "000102030405060708090a0a");
    EXPECT_EQ(crypto::to_hex(frame_nonce(base, 0x0102030405060708ULL)), "00010203050705030d0f0d03");

    const auto key = hex_array<32>(kS2cKey);
    auto sealer = FrameSealer::create(key, base, 0);
    auto opener = FrameOpener::create(key, base, 0);
    ASSERT_TRUE(sealer && opener);
    // Every call moves the sealer on by one, so the frames must be opened in the order they were
    // sealed.
    auto seal = [&](std::size_t n) {
        tessel::Bytes plain(n, 0x5A), out(n + 16);
        EXPECT_TRUE(sealer->seal_into(plain, {}, out));
        return out;
    };

    auto empty = seal(0);
    ASSERT_EQ(empty.size(), 16u);
    // An empty frame is valid: it is a bare tag, opens to zero bytes and still uses up a counter.
    EXPECT_EQ(opener->open_in_place(empty).value(), 0u);
    EXPECT_EQ(opener->counter(), 1u);

    // 65520 + 16 = 65536, the largest frame accepted; long_msg below is one byte more.
    auto largest = seal(65520);
    EXPECT_EQ(opener->open_in_place(largest).value(), 65520u);

    auto flipped = seal(100);
    flipped[50] ^= 0x04;
    auto refused = opener->open_in_place(flipped);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "s2c aead open");
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidData);
    // Two good frames were opened; the refused one does not advance the counter.
    EXPECT_EQ(opener->counter(), 2u);

    // 15 bytes cannot even hold the tag, so the size alone rules the frame out.
    tessel::Bytes short_msg(15), long_msg(65537);
    EXPECT_EQ(opener->open_in_place(short_msg).error().text, "frame too short");
    EXPECT_EQ(opener->open_in_place(long_msg).error().text, "frame too large");
}

TEST(MorphBase64url, EncodesWithoutPadding) {
    EXPECT_EQ(base64url_encode(bytes_of("")), "");
    EXPECT_EQ(base64url_encode(bytes_of("f")), "Zg");
    EXPECT_EQ(base64url_encode(bytes_of("fo")), "Zm8");
    EXPECT_EQ(base64url_encode(bytes_of("foo")), "Zm9v");
    // These bytes reach the two characters that differ from standard base64, where the text would
    // begin with "+/".
    EXPECT_EQ(base64url_encode(hex("fbff")), "-_8");
}

TEST(MorphWarmPool, FreshnessBoundaryAndStaleEntriesAhead) {
    const auto now = Clock::now();
    using std::chrono::milliseconds;
    EXPECT_TRUE(is_fresh(now - milliseconds(4999), now));
    // The limit is exclusive: at exactly 5000 ms an entry is already stale.
    EXPECT_FALSE(is_fresh(now - milliseconds(5000), now));
    // An entry stamped later than `now` counts as age 0 and fresh, not as negative.
    EXPECT_TRUE(is_fresh(now + milliseconds(10), now));
    EXPECT_EQ(entry_age(now + milliseconds(10), now).count(), 0);

    WarmPool pool;
    const Clock::time_point created[] = {now - milliseconds(7000), now - milliseconds(5000),
                                         now - milliseconds(100), now - milliseconds(50)};
    // Four entries fill the pool, so the fifth is refused. Null streams will do, since these rules
    // look only at creation times.
    for (auto c : created) {
        WarmEntry e{nullptr, c};
        ASSERT_TRUE(pool.push(e));
    }
    WarmEntry extra{nullptr, now};
    EXPECT_FALSE(pool.push(extra));

    // Takes from the old end: the two stale entries are dropped and their ages reported, then the
    // oldest fresh one is returned. The 50 ms entry stays.
    auto taken = pool.take(now);
    ASSERT_TRUE(taken.entry);
    EXPECT_EQ(taken.entry->created, created[2]);
    ASSERT_EQ(taken.stale_count, 2u);
    EXPECT_EQ(taken.stale_ages[0].count(), 7000);
    EXPECT_EQ(taken.stale_ages[1].count(), 5000);
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool.created_order()[0], created[3]);

    // Prune keeps the fresh ones in order, wherever the stale ones stand.
    WarmEntry a{nullptr, now - milliseconds(6000)}, b{nullptr, now - milliseconds(10)};
    ASSERT_TRUE(pool.push(a));
    ASSERT_TRUE(pool.push(b));
    // The order is now 50 ms, 6000 ms, 10 ms old, so the stale entry sits between two fresh ones;
    // a prune that stopped at the first fresh entry would miss it.
    EXPECT_EQ(pool.prune(now), 1u);
    ASSERT_EQ(pool.size(), 2u);
    EXPECT_EQ(pool.created_order()[0], created[3]);
    EXPECT_EQ(pool.created_order()[1], now - milliseconds(10));
    // Returns how many entries were dropped; a take from the emptied pool then yields no entry.
    EXPECT_EQ(pool.clear(), 2u);
    EXPECT_FALSE(pool.take(now).entry);
}

}  // namespace
}  // namespace tessel::morph
