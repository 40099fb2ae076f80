/*
 * Feeds hand-built MRS and SRS bytes to decode_rule_set, and real files to load_rule_set, and
 * checks either the error or the content that comes back. Most refusals sit in one table that
 * pairs a damaged file with its message; the later tests mainly cover what is kept from files that
 * load. Small helpers join byte pieces so that a count, a length or a type can be set to a value
 * no proper writer would produce.
 */
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "srs/domainset.hpp"
#include "srs/rule_set.hpp"

using namespace tessel::srs;
using namespace srs_test;
namespace fs = std::filesystem;

namespace {

// Success gives "ok", so a file that should have been refused shows up as a text mismatch.
std::string error_of(const Bytes& file, const LoadLimits& limits = {}) {
    auto r = decode_rule_set(file, limits);
    return r ? std::string("ok") : r.error().text;
}

// Takes its first part by value, so calls can be nested without changing the pieces passed in.
Bytes with(Bytes a, const Bytes& b) {
    put(a, b);
    return a;
}

Bytes be64(std::uint64_t v) {
    Bytes out;
    put_be64(out, v);
    return out;
}

Bytes uvarint(std::uint64_t v) {
    Bytes out;
    put_uvarint(out, v);
    return out;
}

const TrieArrays kTrie = build_trie({reversed("+.example.com"), reversed("example.com")});
// The marker byte is added after the name is reversed, so it ends the path instead of starting it.
const TrieArrays kSrsTrie = build_trie({reversed("example.com") + "\x0a"});
const TrieArrays kOtherSrsTrie = build_trie({reversed("example.org") + "\x0a"});

// A well-formed item of every shape that the reader only skips.
Bytes skipped_items() {
    Bytes out;
    for (std::uint8_t t : {0, 7, 9})
        put(out, with(with({t}, uvarint(2)), {1, 2, 3, 4}));
    // Two strings: "abc" with its length, and an empty one that is a lone 0 length.
    for (std::uint8_t t : {1, 3, 4, 8, 10, 11, 12, 13, 14, 15, 17})
        put(out, with(with({t}, uvarint(2)), {3, 'a', 'b', 'c', 0}));
    // Type 16 has the shape of a domain set (type 2 is decoded, not skipped, outside logical rules).
    put(out, {16, 1, 1});
    // One leaf word holding 5, no bitmap words and two label bytes. The arrays need not form a
    // trie, because skipping looks only at the counts.
    put(out, be64(5));
    put(out, {0, 2, 'x', 'y'});
    put(out, with(with({5, 1}, be64(1)), {2, 'a', 'b', 1, 'c'}));
    put(out, {18, 3, 'a', 'b', 'c', 19, 20});
    return out;
}

}  // namespace

TEST(RuleSetFormat, FailuresCarryTheirTexts) {
    const Bytes tiny_domain = mrs_domain_payload(kTrie);
    struct Case {
        const char* what;
        Bytes file;
        std::string error;
    };
    // Large counts aim at products that wrap: 2^61 eight-byte words come to 2^64, which is 0 in 64
    // bits, and must still be reported as a short read. The 2^62 and 2^63 counts of 16-bit values
    // fall on either side of the overflow check and so give different messages.
    const std::vector<Case> cases = {
        {"three bytes", {'M', 'R', 'S'}, "file too short"},
        {"zip", {0x50, 0x4B, 3, 4}, "unknown file format"},
        {"bad magic", mrs_file(with({88, 89, 90}, Bytes(30, 0))), "invalid MRS magic: [88, 89, 90]"},
        {"20 bytes", mrs_file([] {
             // The fixed header is 5 + 8 + 8 = 21 bytes, so this is one short.
             Bytes h = mrs_header(0);
             h.resize(20);
             return h;
         }()), "MRS decompressed too short"},
        {"behaviour", mrs_file(with(mrs_header(7), tiny_domain)), "unknown MRS behavior: 7"},
        {"negative extra", mrs_file(with(mrs_header(0, -1), tiny_domain)), "negative extra length"},
        {"extra past end", mrs_file(with(mrs_header(0, 100), tiny_domain)), "extra data exceeds file"},
        {"huge extra", mrs_file(with(mrs_header(0, std::int64_t{1} << 62), tiny_domain)), "extra data exceeds file"},
        {"empty cidr payload", mrs_file(mrs_header(1)), "ip_cidr payload too short"},
        {"8-byte cidr payload", mrs_file(with(mrs_header(1), with({1}, Bytes(7, 0)))), "ip_cidr payload too short"},
        {"cidr version", mrs_file(with(mrs_header(1), with({2}, be64(1)))), "unsupported ip_cidr version: 2"},
        {"cidr count 0", mrs_file(with(mrs_header(1), with({1}, be64(0)))), "ip_cidr count < 1"},
        {"cidr count negative", mrs_file(with(mrs_header(1), with({1}, be64(~0ull)))), "ip_cidr count < 1"},
        {"domain version", mrs_file(with(mrs_header(0), mrs_domain_payload(kTrie, 2))), "unsupported DomainSet version: 2"},
        {"empty domain payload", mrs_file(mrs_header(0)), "failed to fill whole buffer"},
        {"negative leaves", mrs_file(with(mrs_header(0), with({1}, be64(~0ull)))), "negative array length"},
        {"hostile leaves", mrs_file(with(mrs_header(0), with({1}, be64(1ull << 60)))), "failed to fill whole buffer"},
        {"negative labels", mrs_file(with(mrs_header(0), with(with({1}, be64(0)), with(be64(0), be64(1ull << 63))))),
         "negative array length"},
        {"hostile labels", mrs_file(with(mrs_header(0), with(with({1}, be64(0)), with(be64(0), be64(1ull << 40))))),
         "failed to fill whole buffer"},
        {"cut domain payload",
         mrs_file(with(mrs_header(0), Bytes(tiny_domain.begin(), tiny_domain.end() - 1))),
         "failed to fill whole buffer"},
        {"cut zstd frame", [&] {
             Bytes f = mrs_file(with(mrs_header(0), tiny_domain));
             f.resize(f.size() - 3);
             return f;
         }(), "zstd: incomplete frame"},

        {"deflate garbage", {'S', 'R', 'S', 1, 0x12, 0x34, 0x56, 0x78, 0x9a}, "corrupt deflate stream"},
        {"bad adler", [] {
             // The last byte belongs to the checksum that ends a zlib stream, so the data is
             // intact and only the check fails.
             Bytes f = srs_file(srs_body({}));
             f.back() ^= 1;
             return f;
         }(), "corrupt deflate stream"},
        {"cut deflate", [] {
             // Six bytes take away the four-byte checksum and the last two bytes of compressed
             // data.
             Bytes f = srs_file(srs_body({srs_default_rule({srs_domain_item(kSrsTrie)})}));
             f.resize(f.size() - 6);
             return f;
         }(), "failed to fill whole buffer"},
        {"rule type", srs_file(with(uvarint(1), {2})), "unknown rule type 2"},
        {"varint overflow", srs_file({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}), "varint overflow"},
        {"uint16 overflow", srs_file(with(with(uvarint(1), {0, 0}), uvarint(1ull << 63))), "uint16 array overflow"},
        {"hostile uint16", srs_file(with(with(uvarint(1), {0, 0}), uvarint(1ull << 62))), "failed to fill whole buffer"},
        {"unknown item", srs_file(srs_body({srs_default_rule({{21}})})), "cannot skip unknown item type 21"},
        {"ip set version", srs_file(srs_body({srs_default_rule({srs_ip_item({}, 2)})})), "unsupported ip set version 2"},
        {"hostile ip set count", srs_file(with(with(uvarint(1), {0, 6, 1}), be64(~0ull))), "failed to fill whole buffer"},
        {"hostile word count", srs_file(with(with(uvarint(1), {0, 2, 1}), uvarint(1ull << 61))),
         "failed to fill whole buffer"},
        {"hostile string count", srs_file(with(with(uvarint(1), {0, 1}), uvarint(~0ull))), "failed to fill whole buffer"},
        {"hostile rule count", srs_file(with(uvarint(1ull << 40), srs_default_rule({}))), "failed to fill whole buffer"},
        {"no end marker", srs_file(with(uvarint(1), {0, 19, 20})), "failed to fill whole buffer"},
        {"unknown sub-rule", srs_file(with(uvarint(1), {1, 0, 1, 5})), "unknown rule type 5"},
        {"deep nesting", [] {
             // Every triple opens a logical rule with mode 0 and one sub-rule, and none is closed.
             // The depth limit has to stop this long before the input ends; recursion 100000 deep
             // could exhaust the stack.
             Bytes body = uvarint(1);
             for (int i = 0; i < 100000; ++i) put(body, {1, 0, 1});
             return srs_file(body);
         }(), "logical rules nested too deep"},
        {"bad trie", srs_file(srs_body({srs_default_rule({[] {
             // The item's counts are written from the shortened array, so it reads well and the
             // refusal comes from building the set: the bitmap still describes one label more.
             TrieArrays t = kSrsTrie;
             t.labels.pop_back();
             return srs_domain_item(t);
         }()})})), "invalid DomainSet: label count does not match label bitmap"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(c.file), c.error) << c.what;

    // A valid zstd frame magic followed by junk. Only the prefix is compared, which leaves the
    // wording after it free.
    const std::string zstd_error = error_of(with({0x28, 0xB5, 0x2F, 0xFD}, Bytes(16, 0xEE)));
    EXPECT_TRUE(zstd_error.starts_with("zstd: ")) << zstd_error;
}

TEST(RuleSetFormat, ContentBeyondTheCapIsRefused) {
    const LoadLimits limits{.max_file_bytes = 1 << 20, .max_content_bytes = 100000};
    // Zeros compress to a tiny file, well under the file cap, so it is the content cap that is
    // met.
    const Bytes big(300000, 0);
    EXPECT_EQ(error_of(mrs_file(with(mrs_header(1), big)), limits),
              "decompressed content exceeds 100000 bytes");
    // Without the cap this body would load: its first byte is a rule count of 0 and the rest would
    // be ignored.
    EXPECT_EQ(error_of(srs_file(big), limits), "decompressed content exceeds 100000 bytes");
}

TEST(RuleSetFormat, MrsCidrKeepsMappedIpv4AndReadsAShortPayloadAsFarAsItGoes) {
    Bytes payload = with({1}, be64(3));  // three announced, two present
    put(payload, mapped(ip(1, 2, 3, 0)));
    put(payload, mapped(ip(1, 2, 3, 255)));
    Bytes v6_from{0x20, 0x01, 0x0d, 0xb8}, v6_to{0x20, 0x01, 0x0d, 0xb8};
    v6_from.resize(16, 0);
    v6_to.resize(16, 0xff);
    put(payload, v6_from);
    put(payload, v6_to);
    payload.resize(payload.size() + 7);  // a partial fourth entry is not read

    auto content = decode_rule_set(mrs_file(with(mrs_header(1), payload)));
    ASSERT_TRUE(content) << content.error().text;
    EXPECT_FALSE(content->domains);
    EXPECT_EQ(content->ranges, (std::vector<IpRange>{{ip(1, 2, 3, 0), ip(1, 2, 3, 255)}}));
}

TEST(RuleSetFormat, MrsDomainSetSkipsExtraBytesAndSpansFrames) {
    // The three extra bytes sit between header and payload; taking the first 9 for the payload's
    // version would get the file refused.
    const Bytes content = with(mrs_header(0, 3, {9, 9, 9}), mrs_domain_payload(kTrie));
    // Two frames, split inside the payload.
    const std::size_t half = content.size() / 2;
    const Bytes file = with(zstd_compress(Bytes(content.begin(), content.begin() + half)),
                            zstd_compress(Bytes(content.begin() + half, content.end())));
    auto decoded = decode_rule_set(file);
    ASSERT_TRUE(decoded) << decoded.error().text;
    ASSERT_TRUE(decoded->domains);
    EXPECT_EQ(decoded->domains->origin(), TrieOrigin::Mrs);
    EXPECT_TRUE(decoded->ranges.empty());
    EXPECT_TRUE(domain_lookup(*decoded->domains, "example.com"));
    EXPECT_TRUE(domain_lookup(*decoded->domains, "a.b.example.com"));
    EXPECT_FALSE(domain_lookup(*decoded->domains, "example.org"));
}

TEST(RuleSetFormat, SrsAccumulatesRangesAndKeepsTheLastDomainSet) {
    const Bytes v6(16, 0x20);
    // The second rule opens with skipped items, so a misjudged shape would spoil the ranges and
    // the domain set that follow them.
    const Bytes body = srs_body({
        srs_default_rule({srs_ip_item({{v4(ip(10, 0, 0, 0)), v4(ip(10, 0, 0, 255))}, {v6, v6}}),
                          srs_domain_item(kSrsTrie)}),
        srs_default_rule({skipped_items(),
                          srs_ip_item({{v4(ip(192, 168, 0, 0)), v4(ip(192, 168, 255, 255))}}),
                          srs_domain_item(kOtherSrsTrie)}),
    });
    auto content = decode_rule_set(srs_file(body));
    ASSERT_TRUE(content) << content.error().text;
    EXPECT_EQ(content->ranges, (std::vector<IpRange>{{ip(10, 0, 0, 0), ip(10, 0, 0, 255)},
                                                     {ip(192, 168, 0, 0), ip(192, 168, 255, 255)}}));
    ASSERT_TRUE(content->domains);
    EXPECT_EQ(content->domains->origin(), TrieOrigin::Srs);
    // The second rule's set has replaced the first, so the earlier name no longer matches.
    EXPECT_TRUE(domain_lookup(*content->domains, "www.example.org"));
    EXPECT_FALSE(domain_lookup(*content->domains, "www.example.com"));
}

TEST(RuleSetFormat, SrsLogicalRulesContributeNothing) {
    Bytes logical{1, 0};  // mode
    // Three sub-rules: a default rule with items that would be kept at the top level, a nested
    // logical rule, and an empty default rule that is read correctly only if the nested one was
    // consumed to its last byte.
    put_uvarint(logical, 3);
    put(logical,
        srs_default_rule({srs_domain_item(kSrsTrie), srs_ip_item({{v4(1), v4(2)}}), skipped_items()}));
    put(logical, {1, 1});  // nested logical rule: mode, one sub-rule
    put_uvarint(logical, 1);
    put(logical, srs_default_rule({srs_ip_item({{v4(3), v4(4)}})}));
    put(logical, {0});  // nested invert flag
    put(logical, srs_default_rule({}));
    put(logical, {0});  // invert flag

    // A kept rule follows the logical one, so getting 5-6 alone shows both that nothing leaked out
    // and that the skip stopped at the right byte.
    auto content =
        decode_rule_set(srs_file(srs_body({logical, srs_default_rule({srs_ip_item({{v4(5), v4(6)}})})})));
    ASSERT_TRUE(content) << content.error().text;
    EXPECT_FALSE(content->domains);
    EXPECT_EQ(content->ranges, (std::vector<IpRange>{{5, 6}}));

    // No rules at all is a valid file with empty content, not an error.
    auto empty = decode_rule_set(srs_file(srs_body({})));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->domains);
    EXPECT_TRUE(empty->ranges.empty());
}

TEST(RuleSetFormat, FileReadingErrors) {
    auto missing = load_rule_set("/nonexistent/geosite.mrs");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, tessel::ErrorKind::NotFound);
    EXPECT_NE(missing.error().text.find("os error 2"), std::string::npos) << missing.error().text;

    // The process id keeps runs at the same time from sharing a file.
    const fs::path path = fs::temp_directory_path() / fmt::format("srs-format-{}.srs", ::getpid());
    const Bytes file = srs_file(srs_body({srs_default_rule({srs_ip_item({{v4(1), v4(2)}})})}));
    // The stream is a temporary, destroyed at the end of the statement, so the bytes are flushed
    // and the file closed before it is loaded.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
    EXPECT_TRUE(load_rule_set(path.string()));
    // The SRS header and the zlib framing alone fill 4 + 6 bytes, so a file with any compressed
    // data is over 10.
    auto capped = load_rule_set(path.string(), LoadLimits{.max_file_bytes = 10});
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().text, "file larger than 10 bytes");

    // A file of no known format is named; none of its bytes are shown.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "root:x:0:0";
    // Unlike the same refusal from memory in the table above, this text has the path added.
    auto unknown = load_rule_set(path.string());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text, "unknown file format: " + path.string());
    fs::remove(path);
}
