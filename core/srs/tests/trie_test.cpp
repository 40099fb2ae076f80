/*
 * Checks the trie index, the validation of its arrays and the lookup rules of both origins on
 * small tries with known contents. Keys go through build_trie and DomainSet::build, and the
 * resulting set is then queried by name against a table of expected answers. Keys are stored back
 * to front, so the tests reverse names before building but pass them to the lookup in normal
 * order. The lookup suites run once with sibling labels ascending and once descending, because the
 * order can decide which label a scan meets first.
 */
#include <random>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "srs/domainset.hpp"
#include "srs/trie.hpp"

using namespace tessel::srs;
using namespace srs_test;

namespace {

// The keys are stored as given, so callers reverse them first. gtest evaluates the streamed
// message only when the check fails, so error() is not read on a good result.
DomainSet make_set(TrieOrigin origin, const std::vector<std::string>& keys, bool descending = false) {
    TrieArrays t = build_trie(keys, descending);
    auto set = DomainSet::build(origin, t.leaves, t.label_bitmap, t.labels);
    EXPECT_TRUE(set.has_value()) << set.error().text;
    return std::move(*set);
}

// Success turns into "ok", so a malformed trie that is accepted shows up as a plain text mismatch.
std::string err(const tessel::Result<DomainSet>& r) {
    return r ? std::string("ok") : r.error().text;
}

struct Case {
    const char* name;
    bool inside;
};

void expect_cases(const DomainSet& set, const std::vector<Case>& cases) {
    for (const auto& c : cases)
        EXPECT_EQ(domain_lookup(set, c.name), c.inside) << '"' << c.name << '"';
}

}  // namespace

TEST(TrieIndex, RankAndSelectMatchACountingWalk) {
    // The fixed seed gives the same keys on every run, since the standard defines this generator's
    // output.
    std::mt19937_64 rng(7);
    std::vector<std::string> keys;
    for (int i = 0; i < 3000; ++i) {
        std::string k;
        // Lengths run from 1 to 12 over six letters, so many keys share prefixes and duplicates
        // are to be expected.
        for (int n = 1 + rng() % 12; n > 0; --n)
            k += static_cast<char>('a' + rng() % 6);
        keys.push_back(k);
    }
    const DomainSet set = make_set(TrieOrigin::Mrs, keys);
    const auto& words = set.label_bitmap();
    // Enough words to make rank and select cross word borders and use many samples.
    ASSERT_GT(words.size(), 100u);

    // Counts the 1-bits below pos, which is the definition of rank1. At a 1-bit the same count is
    // that bit's zero-based index, so select1 must lead back to pos.
    std::uint64_t ones = 0;
    for (std::uint64_t pos = 0; pos < set.bit_length(); ++pos) {
        ASSERT_EQ(set.rank1(pos), ones) << pos;
        if (set.bit(pos)) {
            ASSERT_EQ(set.select1(ones), pos) << ones;
            ++ones;
        }
    }
    // Both calls go one step past the end: rank1 falls back to the total, and select1 returns the
    // bit length when no such 1-bit exists.
    EXPECT_EQ(set.rank1(set.bit_length()), ones);
    EXPECT_EQ(set.select1(ones), set.bit_length());
    EXPECT_EQ(set.node_count(), ones);
    // One sample for every started group of 32 ones: 66 ones give (66 + 31) / 32 = 3.
    EXPECT_EQ(set.selects().size(), (ones + 31) / 32);
}

TEST(TrieIndex, BuildRankIndexOnHandWords) {
    // The first word holds ones 0 to 63, giving samples at bits 0 and 32. The second adds none, so
    // the rank 64 appears twice. In the third, one number 64 sits at bit 2 * 64 + 0 = 128 and is
    // sampled, and number 65 at bit 191 is not.
    const RankIndex idx = build_rank_index({~std::uint64_t{0}, 0, 0x8000000000000001});
    EXPECT_EQ(idx.ranks, (std::vector<std::uint32_t>{0, 64, 64, 66}));
    EXPECT_EQ(idx.selects, (std::vector<std::uint32_t>{0, 32, 128}));
    // Even with no words the total is stored, so ranks is never empty and node_count() can read
    // its last entry.
    EXPECT_EQ(build_rank_index({}).ranks, std::vector<std::uint32_t>{0});
}

TEST(TrieValidation, MalformedArraysAreRefused) {
    // The keys share "moc." and then split, which makes 7 nodes and the 6 labels m, o, c, ., a, b.
    // The bitmap therefore has 6 zeros and 7 ones, and its last 1-bit is at position 12.
    const TrieArrays good = build_trie({"moc.a", "moc.b"});
    ASSERT_TRUE(DomainSet::build(TrieOrigin::Mrs, good.leaves, good.label_bitmap, good.labels));

    auto short_labels = good.labels;
    short_labels.pop_back();
    EXPECT_EQ(err(DomainSet::build(TrieOrigin::Mrs, good.leaves, good.label_bitmap, short_labels)),
              "invalid DomainSet: label count does not match label bitmap");

    auto long_labels = good.labels;
    long_labels.push_back('x');
    EXPECT_EQ(err(DomainSet::build(TrieOrigin::Srs, good.leaves, good.label_bitmap, long_labels)),
              "invalid DomainSet: label count does not match label bitmap");

    // Bits 1,0,1: the root has no edge, yet node 1 has one that leads back to itself.
    EXPECT_EQ(err(DomainSet::build(TrieOrigin::Mrs, {0b11}, {0b101}, {'a'})),
              "invalid DomainSet: label bitmap is not a breadth-first tree");

    // Seven nodes need (7 + 63) / 64 = 1 leaf word, and none is given.
    EXPECT_EQ(err(DomainSet::build(TrieOrigin::Mrs, {}, good.label_bitmap, good.labels)),
              "invalid DomainSet: leaf bitmap shorter than node count");
    // A word of zeros closes no node, so the label 'a' belongs to nothing.
    EXPECT_EQ(err(DomainSet::build(TrieOrigin::Mrs, {}, {0}, {'a'})),
              "invalid DomainSet: labels without nodes");

    // An empty trie is well formed and matches nothing.
    auto empty = DomainSet::build(TrieOrigin::Srs, {}, {}, {});
    ASSERT_TRUE(empty);
    EXPECT_FALSE(domain_lookup(*empty, "example.com"));
    EXPECT_FALSE(domain_lookup(*empty, ""));
}

// The parameter is the `descending` flag for build_trie.
class MrsLookup : public ::testing::TestWithParam<bool> {};

TEST_P(MrsLookup, WildcardLabels) {
    // '*' stands for exactly one label, also in the middle of a name, while '+' takes one or more.
    // Neither covers the bare parent, so "example.org" stays outside.
    const DomainSet set =
        make_set(TrieOrigin::Mrs,
                 {reversed("*.example.com"), reversed("+.example.org"), reversed("example.net"),
                  reversed("a.*.example.dev"), reversed("k.example.net")},
                 GetParam());
    expect_cases(set, {
                          {"a.example.com", true},
                          {"A.Example.COM", true},
                          {"a.b.example.com", false},
                          {"example.com", false},
                          {"x.example.org", true},
                          {"x.y.example.org", true},
                          {"example.org", false},
                          {"xexample.org", false},
                          {"example.net", true},
                          {"www.example.net", false},
                          {"a.x.example.dev", true},
                          {"a.x.y.example.dev", false},
                          {"b.x.example.dev", false},
                          {"a.example.dev", false},
                          {"\xE2\x84\xAA.example.net", true},  // kelvin sign lower-cases to 'k'
                          {"K.EXAMPLE.NET", true},
                          {"", false},
                          {"com", false},
                      });
}

TEST_P(MrsLookup, EmptyLabelsMatchNothingAndRootLeafMatchesEmptyName) {
    // The root is the only node and is a leaf, yet a set without labels answers no even to the
    // empty name. Once another key adds labels, as in the next set, the same root leaf does match
    // it.
    const DomainSet only_root = make_set(TrieOrigin::Mrs, {""}, GetParam());
    ASSERT_TRUE(only_root.labels().empty());
    EXPECT_FALSE(domain_lookup(only_root, ""));
    EXPECT_FALSE(domain_lookup(only_root, "example.com"));

    const DomainSet with_root = make_set(TrieOrigin::Mrs, {"", reversed("example.com")}, GetParam());
    EXPECT_TRUE(domain_lookup(with_root, ""));
    EXPECT_TRUE(domain_lookup(with_root, "example.com"));
    EXPECT_FALSE(domain_lookup(with_root, "example.co"));
}

// A bitmap of 0-bits only closes no node: the set is empty, whatever the words say.
TEST(DomainSetLookup, BitmapWithoutNodesMatchesNothing) {
    for (TrieOrigin origin : {TrieOrigin::Mrs, TrieOrigin::Srs}) {
        // Two zero words are 128 bits without a 1. build accepts them but drops the words, so the
        // lookups see an empty bitmap.
        auto set = DomainSet::build(origin, {}, {0, 0}, {});
        ASSERT_TRUE(set) << set.error().text;
        EXPECT_EQ(set->node_count(), 0u);
        for (const char* name : {"", "a", "example.com", "*.x.y.z.w.v.u.t.s.r.q.p.o.n.m.l.k.j.i.h.g.f"}) {
            EXPECT_FALSE(domain_lookup(*set, name)) << name;
            EXPECT_FALSE(domain_lookup_portable(*set, name)) << name;
        }
    }
}

// Nodes wider than one 16-label chunk, with the special labels first (ascending file order) or
// last (descending): a special label counts only if the scan reaches it before the key byte.
TEST_P(MrsLookup, WideNodesFollowFileOrder) {
    const bool descending = GetParam();
    std::vector<std::string> star_keys{reversed("*.wide.example")}, plus_keys{reversed("+.wide.example")};
    // After "elpmaxe.ediw." the node has these 36 characters plus the special label, 37 in all,
    // which takes three chunks of 16. The 'x' behind each character keeps the one-character names
    // from being leaves. '*' and '+' sort below '0', so they come first in ascending order.
    for (char c : std::string("0123456789abcdefghijklmnopqrstuvwxyz")) {
        star_keys.push_back(reversed(std::string("x") + c + ".wide.example"));
        plus_keys.push_back(reversed(std::string("x") + c + ".wide.example"));
    }
    const DomainSet stars = make_set(TrieOrigin::Mrs, star_keys, descending);
    // With '*' last, "zq" descends through 'q', finds only 'x' below it and fails, because the
    // walk does not come back to try '*'.
    expect_cases(stars, {
                            {"xq.wide.example", true},
                            {"x0.wide.example", true},
                            {"-.wide.example", true},   // no '-' label: only '*' fits
                            {"z.wide.example", false},  // 'z' descends, and a used-up key ends the walk
                            {"zq.wide.example", !descending},  // 'q' descends first when '*' comes last
                            {"xq.y.wide.example", false},
                            {"wide.example", false},
                        });
    const DomainSet pluses = make_set(TrieOrigin::Mrs, plus_keys, descending);
    expect_cases(pluses, {
                             {"xq.wide.example", true},
                             {"a.b.wide.example", !descending},
                             {"yy.wide.example", !descending},
                             {"*.wide.example", true},  // '*' is no label here, so '+' is reached
                             {"wide.example", false},
                         });
}

class SrsLookup : public ::testing::TestWithParam<bool> {};

TEST_P(SrsLookup, MarkerLabels) {
    // The marker goes at the end of the reversed key, which is the front of the name. 0x0a accepts
    // the name itself and anything joined to it by a dot, 0x0d also accepts text glued straight
    // on, and a key without a marker matches only itself.
    const DomainSet set = make_set(
        TrieOrigin::Srs,
        {reversed("example.com") + "\x0a", reversed("example.org") + "\x0d", reversed("example.net")},
        GetParam());
    expect_cases(set, {
                          {"example.com", true},
                          {"www.example.com", true},
                          {"a.b.example.com", true},
                          {"myexample.com", false},
                          {"example.co", false},
                          {"EXAMPLE.com", false},  // names arrive lower-cased; no case change here
                          {"example.org", true},
                          {"www.example.org", true},
                          {"myexample.org", true},
                          {"example.net", true},
                          {"www.example.net", false},
                          {"b\xC3\xBC"
                           "cher.example.com",
                           false},  // multi-byte: the empty key
                          {"", false},
                      });
}

TEST_P(SrsLookup, EmptyKeyMatchesWhenTheRootHasAMarker) {
    // The marker hangs directly on the root, so it is reached before any byte of the name is used
    // and even the empty key matches.
    const DomainSet set = make_set(TrieOrigin::Srs, {"\x0d"}, GetParam());
    EXPECT_TRUE(domain_lookup(set, ""));
    EXPECT_TRUE(domain_lookup(set,
                              "b\xC3\xBC"
                              "cher.example"));
    EXPECT_TRUE(domain_lookup(set, "anything.at.all"));
}

// The suites run only through these instantiations. The generator must return unique names made of
// letters, digits or underscores, as gtest puts them into the test names.
INSTANTIATE_TEST_SUITE_P(LabelOrder, MrsLookup, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Descending" : "Ascending"; });
INSTANTIATE_TEST_SUITE_P(LabelOrder, SrsLookup, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Descending" : "Ascending"; });

TEST(UnicodeLower, MapsLettersAndKeepsBrokenBytes) {
    EXPECT_EQ(unicode_lower("WWW.Example.COM"), "www.example.com");
    // The literals are split because a hex escape takes in all hex digits that follow, and 'B' is
    // one.
    EXPECT_EQ(unicode_lower("\xC3\x9C"
                            "BER"),
              "\xC3\xBC"
              "ber");                                                  // Ü
    // The second letter moves from lead byte D0 to D1, so the mapping has to work on whole
    // characters and not on single bytes.
    EXPECT_EQ(unicode_lower("\xD0\x9F\xD0\xA0"), "\xD0\xBF\xD1\x80");  // ПР
    // Three bytes become one, so the result can be shorter than the input.
    EXPECT_EQ(unicode_lower("\xE2\x84\xAA"), "k");
    // FF is never valid in UTF-8 and the final C3 lacks its second byte. Both are copied
    // unchanged, and the letters around them are still lower-cased.
    EXPECT_EQ(unicode_lower("A\xFF"
                            "B\xC3"),
              "a\xFF"
              "b\xC3");
}
