/*
 * Compares the keyed hash and the UTF-8 helpers with fixed inputs and known results.
 */
#include <gtest/gtest.h>

#include "engine/keyed_hash.hpp"
#include "engine/unicode_text.hpp"

namespace tessel::engine {
namespace {

TEST(KeyedHash, MatchesTheSipHashReferenceVector) {
    std::uint8_t message[15];
    for (int i = 0; i < 15; ++i)
        message[i] = static_cast<std::uint8_t>(i);
    // The key is the bytes 00 to 0f read as two little-endian words, which is why the digits look
    // reversed.
    const KeyedHash h(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL);
    EXPECT_EQ(h.hash(std::span<const std::uint8_t>(message)), 0xa129ca6149be45e5ULL);
    EXPECT_EQ(h.hash(std::span<const std::uint8_t>(message, 0)), 0x726fdb47dd0e0e31ULL);
    // Two default-built hashers must disagree on the same text, so each needs a key of its own.
    EXPECT_NE(KeyedHash().hash("example.test"), KeyedHash().hash("example.test"));
}

TEST(UnicodeText, ValidatesUtf8Strictly) {
    // The refused inputs are a cut character, overlong forms (c0 af, e0 80 af), a surrogate (ed a0
    // 80), a value above U+10FFFF (f4 90 80 80) and stray bytes.
    const std::pair<const char*, bool> cases[] = {
        {"plain", true},
        {"caf\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xc3", false},
        {"\xc0\xaf", false},
        {"\xe0\x80\xaf", false},
        {"\xed\xa0\x80", false},
        {"\xf4\x90\x80\x80", false},
        {"\x80", false},
        {"\xff", false},
    };
    for (const auto& [s, ok] : cases)
        EXPECT_EQ(is_valid_utf8(std::string_view(s)), ok) << s;
}

TEST(UnicodeText, TrimsUnicodeWhiteSpace) {
    const std::pair<const char*, const char*> cases[] = {
        {" \t a.b \r\n", "a.b"},
        {"\u00a0\u2003a b\u3000\u2029", "a b"},
        {"\u200ba", "\u200ba"},  // zero-width space is not white space
        {"a\xc3", "a\xc3"},      // a cut character stops the trimming
        {"   ", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(trim_unicode_space(in), out) << in;
    // Only ASCII letters change; the two bytes of the accented capital stay as they are.
    EXPECT_EQ(ascii_lower("MiXeD.\xc3\x89"), "mixed.\xc3\x89");
}

}  // namespace
}  // namespace tessel::engine
