/*
 * Tests the hash, HMAC, key derivation, byte helpers and random generator. Deterministic functions
 * are compared with known answers, and where there is a second way to the same result, such as
 * feeding in pieces or extracting and expanding separately, both ways must agree. The random
 * generator has no expected output, so its tests rest on events too unlikely to happen by chance.
 */
#include <gtest/gtest.h>

#include "crypto/bytes.hpp"
#include "crypto/digest.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/random.hpp"
#include "test_hex.hpp"

namespace tessel::crypto {
namespace {

using crypto_test::hex;
using crypto_test::text_bytes;

// Turns the fixed-size digest into the vector type that hex() returns, so the two can be compared
// directly.
Bytes to_bytes(const Sha256Digest& d) {
    return {d.begin(), d.end()};
}

TEST(Sha256, KnownDigestsAndPiecewiseFeeding) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    // Declared outside the loop on purpose: a finish() that did not restart the hash would spoil
    // the following case. The first case feeds nothing, so finish() without any update is covered
    // too.
    Sha256 incremental;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(to_bytes(sha256(as_bytes(c.input))), hex(c.digest));
        // Fed one byte at a time; finish() must also start the next digest afresh.
        for (char ch : c.input)
            incremental.update(as_bytes(std::string_view(&ch, 1)));
        EXPECT_EQ(to_bytes(incremental.finish()), hex(c.digest));
    }
}

TEST(HmacSha256, Rfc4231Cases) {
    struct Case {
        const char* name;
        Bytes key, data;
        const char* mac;
    };
    // The 131-byte key exceeds the 64-byte SHA-256 block, which makes HMAC hash the key first; the
    // other keys are shorter than a block.
    const Case cases[] = {
        {"1", Bytes(20, 0x0b), text_bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", text_bytes("Jefe"), text_bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"6 (key longer than a block)", Bytes(131, 0xaa),
         text_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_bytes(hmac_sha256(c.key, c.data)), hex(c.mac));
        const ByteView d(c.data);
        // Splitting must not change the MAC: "Hi There" goes in as 3, 0 and 5 bytes. The empty
        // middle part has no data and must be skipped harmlessly. Data in this table needs at
        // least 3 bytes for first(3) to be valid.
        EXPECT_EQ(to_bytes(hmac_sha256(c.key, {d.first(3), ByteView{}, d.subspan(3)})), hex(c.mac));
    }
}

TEST(Hkdf, Rfc5869Cases) {
    struct Case {
        const char* name;
        Bytes ikm, salt, info;
        std::size_t length;
        const char* prk;
        const char* okm;
    };
    // Both outputs are 42 bytes, one full 32-byte block and 10 bytes of a second, so the chaining
    // of blocks and the cut at the end are both exercised.
    const Case cases[] = {
        {"1", Bytes(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"3 (no salt, no info)",
         Bytes(22, 0x0b),
         {},
         {},
         42,
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The PRK is checked on its own first, so a mismatch shows whether extract or expand is at
        // fault.
        const auto prk = hkdf_sha256_extract(c.salt, c.ikm);
        EXPECT_EQ(to_bytes(prk), hex(c.prk));
        auto okm = hkdf_sha256_expand(prk, c.info, c.length);
        ASSERT_TRUE(okm);
        EXPECT_EQ(*okm, hex(c.okm));
        auto whole = hkdf_sha256(c.ikm, c.salt, c.info, c.length);
        ASSERT_TRUE(whole);
        EXPECT_EQ(*whole, hex(c.okm));
        // A shorter output is a prefix of a longer one.
        auto twelve = hkdf_sha256_expand(prk, c.info, 12);
        ASSERT_TRUE(twelve);
        // Twelve bytes fit in the first block, and the requested length does not enter the HMAC
        // input.
        EXPECT_EQ(*twelve, Bytes(okm->begin(), okm->begin() + 12));
    }
}

TEST(Hkdf, OutputLengthLimit) {
    const Bytes prk(32, 1);
    // 255 blocks of 32 bytes are 8160, the last length the one-byte block counter can serve; one
    // byte more must be refused.
    auto longest = hkdf_sha256_expand(prk, {}, hkdf_sha256_max_length);
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->size(), 8160u);
    auto too_long = hkdf_sha256_expand(prk, {}, hkdf_sha256_max_length + 1);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().kind, ErrorKind::InvalidInput);
    // Zero is a valid length: the expansion loop does not run and the result is an empty success.
    auto none = hkdf_sha256_expand(prk, {}, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(Bytes, ConstantTimeEqualAndHex) {
    // The second value differs from the first in its last bit, and the third is a prefix of it, so
    // neither a partial comparison nor one that ignores length would pass.
    const Bytes a = hex("00ff10"), b = hex("00ff11"), shorter = hex("00ff");
    EXPECT_TRUE(constant_time_equal(a, a));
    EXPECT_FALSE(constant_time_equal(a, b));
    EXPECT_FALSE(constant_time_equal(a, shorter));
    EXPECT_TRUE(constant_time_equal(ByteView{}, ByteView{}));
    // Upper-case input comes back in lower case, and the leading 00 must keep both of its digits.
    EXPECT_EQ(to_hex(hex("00ff10abCD")), "00ff10abcd");
    Bytes secret = hex("0102");
    secure_zero(secret);
    EXPECT_EQ(secret, Bytes(2, 0));
}

TEST(Random, DrawsAreFreshAndFillEverything) {
    // Two equal 32-byte draws would have a chance of 1 in 2^256.
    const auto a = random_array<32>(), b = random_array<32>();
    EXPECT_NE(a, b);
    // Every byte position is written: over a few draws no position stays zero.
    std::array<std::uint8_t, 64> seen{};
    // A single draw leaves a given byte zero once in 256 times, so eight draws are ORed together;
    // a position that is zero in all of them has a chance of 1 in 2^64.
    for (int i = 0; i < 8; ++i) {
        std::array<std::uint8_t, 64> buf{};
        random_fill(buf);
        for (std::size_t j = 0; j < buf.size(); ++j)
            seen[j] |= buf[j];
    }
    for (auto v : seen)
        EXPECT_NE(v, 0);
    EXPECT_NE(random_u64(), random_u64());
}

}  // namespace
}  // namespace tessel::crypto
