// The shipped lists, decoded in both formats.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "srs/decompress.hpp"
#include "srs/domainset.hpp"
#include "srs/rule_set.hpp"
#include "srs/rule_set_store.hpp"

using namespace tessel::srs;
using namespace srs_test;
namespace fs = std::filesystem;

namespace {

// These strings are built at start-up in the order they are written, so the two directory names
// must stay above the paths made from them. BRENLOW_SOURCE_DIR has to be a string literal, since
// it is joined to the next literal at compile time.
const std::string kRepoData = BRENLOW_SOURCE_DIR "/data/";
const std::string kTestData = BRENLOW_SOURCE_DIR "/testing/data/rulesets/";
const std::string kGeositeMrs = kRepoData + "geosite-cn.mrs";
const std::string kGeoipMrs = kRepoData + "geoip-cn.mrs";
const std::string kGeositeSrs = kTestData + "geosite-cn.srs";
const std::string kGeoipSrs = kTestData + "geoip-cn.srs";

// A missing or empty list fails the test here, before any cut or flip is taken from its size.
Bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot open");
    // The stream buffer iterator hands over raw bytes, whitespace included, and the empty braces
    // make the end-of-stream iterator.
    Bytes bytes(std::istreambuf_iterator<char>(in), {});
    if (bytes.empty()) throw std::runtime_error(path + ": empty");
    return bytes;
}

// The order of these members is the order in which lists() fills them. Members of one pair share a
// type, so a swap there would still compile and only exchange the formats.
struct Lists {
    DomainSet site_mrs, site_srs;
    IpRangeSet ip_mrs, ip_srs;
};

// Throws on a failed load and also on a file that decodes without a domain set, and only the first
// case has an error text to read. The set is moved out of the loaded result, which is then
// dropped.
DomainSet domains_of(const std::string& path) {
    auto c = load_rule_set(path);
    if (!c || !c->domains) throw std::runtime_error(path + ": " + (c ? "no domains" : c.error().text));
    return std::move(*c->domains);
}
// An empty range list counts as a failure here. The ranges are normalized before they are
// returned, so that the two formats can be compared element by element even if the files split or
// order them differently.
IpRangeSet ranges_of(const std::string& path) {
    auto c = load_rule_set(path);
    if (!c || c->ranges.empty()) throw std::runtime_error(path + ": " + (c ? "no ranges" : c.error().text));
    return normalize_ip_ranges(std::move(c->ranges));
}

const Lists& lists() {
    // Decoded once, at the first call, and shared by the tests that follow. If a loader throws,
    // the static stays uninitialized and the next call tries again.
    static const Lists l{domains_of(kGeositeMrs), domains_of(kGeositeSrs), ranges_of(kGeoipMrs),
                         ranges_of(kGeoipSrs)};
    return l;
}

// Every stored key of a trie, read back into name order.
std::vector<std::string> stored_names(const DomainSet& set) {
    std::vector<std::string> out;
    // Each entry is a node and the reversed key spelled on the way to it. An explicit stack takes
    // the place of recursion.
    std::vector<std::pair<std::uint64_t, std::string>> stack{{0, ""}};
    while (!stack.empty()) {
        // The entry is moved out first because pop_back destroys it.
        auto [node, key] = std::move(stack.back());
        stack.pop_back();
        // A leaf can still have labels below it, so the walk goes on after the name is recorded.
        if (set.is_leaf(node)) out.push_back(reversed(key));
        // A node's labels are the 0-bits up to its closing 1-bit. Exactly `node` 1-bits come
        // before them, hence the label index p - node: node 4 with a label at position 8 uses
        // label 4, and its child is 9 - 4 = 5.
        for (std::uint64_t p = set.first_label(node); p < set.bit_length() && !set.bit(p); ++p)
            stack.push_back({set.child(p), key + static_cast<char>(set.labels()[p - node])});
    }
    return out;
}

std::uint32_t addr(const char* text) {
    unsigned a, b, c, d;
    // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_EQ(std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
    return ip(a, b, c, d);
}

// The process id keeps test processes running side by side out of each other's directory. Within
// one process two live objects would share it, and the first one destroyed would delete the
// other's files. The destructor also runs when an ASSERT leaves the test early.
struct TempDir {
    fs::path path = fs::temp_directory_path() / fmt::format("srs-real-{}", ::getpid());
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
    std::string write(const std::string& name, const Bytes& bytes) const {
        const auto p = path / name;
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before its path is returned.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return p.string();
    }
};

}  // namespace

TEST(RealLists, WellKnownNamesAndAddresses) {
    const auto& l = lists();
    EXPECT_EQ(l.site_mrs.origin(), TrieOrigin::Mrs);
    EXPECT_EQ(l.site_srs.origin(), TrieOrigin::Srs);
    // The negative rows probe the edges of a match: "xbaidu.com" and "mybaidu.com" end in a listed
    // name without a dot before it, and "baidu.com.example" has one at the wrong end.
    const std::pair<const char*, bool> names[] = {
        {"baidu.com", true},
        {"www.baidu.com", true},
        {"a.b.c.baidu.com", true},
        {"taobao.com", true},
        {"item.taobao.com", true},
        {"qq.com", true},
        {"zhihu.com", true},
        {"www.gov.cn", true},
        {"cn", true},
        {"google.com", false},
        {"www.google.com", false},
        {"wikipedia.org", false},
        {"github.com", false},
        {"youtube.com", false},
        {"xbaidu.com", false},
        {"mybaidu.com", false},
        {"baidu.com.example", false},
        {"com", false},
        {"", false},
    };
    for (const auto& [name, inside] : names) {
        EXPECT_EQ(domain_lookup(l.site_mrs, name), inside) << "mrs " << name;
        EXPECT_EQ(domain_lookup(l.site_srs, name), inside) << "srs " << name;
    }
    // Only the MRS set is asked, because its lookup lower-cases the name while the SRS lookup
    // expects lower case already.
    EXPECT_TRUE(domain_lookup(l.site_mrs, "WWW.Baidu.COM"));

    const std::pair<const char*, bool> addresses[] = {
        {"114.114.114.114", true}, {"223.5.5.5", true}, {"1.12.0.0", true}, {"1.15.255.255", true},
        {"1.11.255.255", false},   {"1.16.0.0", false}, {"8.8.8.8", false}, {"1.1.1.1", false},
    };
    for (const auto& [text, inside] : addresses) {
        EXPECT_EQ(range_lookup(l.ip_mrs, addr(text)), inside) << "mrs " << text;
        EXPECT_EQ(range_lookup(l.ip_srs, addr(text)), inside) << "srs " << text;
    }
}

TEST(RealLists, BothFormatsGiveTheSameAnswers) {
    const auto& l = lists();
    EXPECT_EQ(l.ip_mrs.ranges, l.ip_srs.ranges);
    // This pins the shipped list, so a refreshed data file with another number of ranges needs a
    // new figure here.
    EXPECT_EQ(l.ip_mrs.ranges.size(), 2854u);

    // Each MRS entry "+.N" has its exact "N" beside it; the SRS list holds N with a boundary marker.
    const auto names = stored_names(l.site_mrs);
    // Without a lower bound, a walk that stopped early would leave the loop below with little or
    // nothing to compare.
    ASSERT_GT(names.size(), 200000u);
    std::size_t checked = 0, inside = 0;
    for (std::size_t i = 0; i < names.size(); i += 5) {
        const std::string base = names[i].starts_with("+.") ? names[i].substr(2) : names[i];
        for (const std::string& name : {base, "www." + base, "x" + base, base + "x", base.substr(1)}) {
            const bool a = domain_lookup(l.site_mrs, name);
            // No answer is fixed in advance. The MRS result is the reference, and the SRS set and
            // both portable lookups have to agree with it.
            ASSERT_EQ(a, domain_lookup(l.site_srs, name)) << name;
            ASSERT_EQ(a, domain_lookup_portable(l.site_mrs, name)) << name;
            ASSERT_EQ(a, domain_lookup_portable(l.site_srs, name)) << name;
            inside += a;
            ++checked;
        }
    }
    // Lookups that all gave one constant answer would agree too, so more than a third must be
    // inside and at least one outside.
    EXPECT_GT(inside, checked / 3);
    EXPECT_LT(inside, checked);

    // The fixed start makes each run test the same addresses. Arithmetic wraps at 32 bits, and
    // with an odd increment and a multiplier one above a multiple of 4 the sequence has full
    // period, so no address repeats in 200000 steps.
    std::uint32_t x = 12345;
    for (int i = 0; i < 200000; ++i) {
        x = x * 1664525u + 1013904223u;
        ASSERT_EQ(range_lookup(l.ip_mrs, x), range_lookup(l.ip_srs, x)) << x;
    }
    for (const auto& r : l.ip_mrs.ranges) {
        EXPECT_TRUE(range_lookup(l.ip_srs, r.from) && range_lookup(l.ip_srs, r.to));
        if (r.from > 0) {
            EXPECT_FALSE(range_lookup(l.ip_srs, r.from - 1));
        }
    }
}

TEST(RealLists, TruncatedFilesFail) {
    for (const auto& path : {kGeositeMrs, kGeoipMrs, kGeositeSrs, kGeoipSrs}) {
        const Bytes file = read_bytes(path);
        const bool mrs = path.ends_with(".mrs");
        // Cuts 0 and 3 fall below the four-byte minimum, and 4 is the shortest input that gets
        // past it. The sizes are spelled as std::size_t because a braced list in a range-for needs
        // a single element type.
        for (std::size_t cut :
             {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{5}, std::size_t{64},
              file.size() / 3, file.size() / 2, file.size() - 5, file.size() - 1}) {
            auto r = decode_rule_set(std::span(file).first(cut));
            ASSERT_FALSE(r) << path << " cut at " << cut;
            const std::string expected = cut < 4 ? "file too short"
                                         : mrs   ? "zstd: incomplete frame"
                                                 : "failed to fill whole buffer";
            EXPECT_EQ(r.error().text, expected) << path << " cut at " << cut;
        }
    }
}

TEST(RealLists, FlippedBytesFail) {
    for (const auto& path : {kGeoipMrs, kGeoipSrs, kGeositeMrs, kGeositeSrs}) {
        const Bytes file = read_bytes(path);
        const bool mrs = path.ends_with(".mrs");
        // The step is more than a 97th of the file, so at most 97 positions are tried, and the + 1
        // keeps it above zero for tiny files.
        for (std::size_t at = 4; at < file.size(); at += file.size() / 97 + 1) {
            Bytes bad = file;
            // XOR with a non-zero value changes the byte whatever it held, so no round tests an
            // intact file.
            bad[at] ^= 0x5A;
            auto r = decode_rule_set(bad);
            ASSERT_FALSE(r) << path << " flipped at " << at;
            const std::string& text = r.error().text;
            // Damage to a deflate stream can show up as a bad code or as input that runs out, so
            // either text is accepted for SRS.
            const bool expected =
                mrs ? text.starts_with("zstd: ")
                    : text == "corrupt deflate stream" || text == "failed to fill whole buffer";
            EXPECT_TRUE(expected) << path << " flipped at " << at << ": " << text;
        }
    }
}

// Damage inside the decompressed MRS content, where no checksum stands guard.
TEST(RealLists, DamagedContentNeverCrashes) {
    auto content = zstd_decompress(read_bytes(kGeositeMrs), std::size_t{64} << 20);
    ASSERT_TRUE(content);
    // Compressing the damaged bytes again gives a valid frame, so the error has to come from the
    // content decoder and not from zstd.
    const auto decode = [](Bytes c) { return decode_rule_set(zstd_compress(c)); };
    // Writes big-endian: i = 0 stores the top byte, shifted down by 56, and i = 7 the lowest.
    const auto set_be64 = [](Bytes& c, std::size_t at, std::uint64_t v) {
        for (int i = 0; i < 8; ++i)
            c[at + i] = static_cast<std::uint8_t>(v >> (8 * (7 - i)));
    };
    // Leaves count at 22, then the label bitmap count and the label count after their arrays.
    const std::size_t leaves_at = 22;
    std::uint64_t leaves = 0;
    for (int i = 0; i < 8; ++i)
        leaves = (leaves << 8) | (*content)[leaves_at + i];
    // Skips the eight-byte count and its eight-byte words: with 2 leaf words the bitmap count
    // would be at 22 + 8 + 16 = 46.
    const std::size_t bitmap_at = leaves_at + 8 + 8 * leaves;
    const auto be64_at = [&](std::size_t at) {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v = (v << 8) | (*content)[at + i];
        return v;
    };
    const std::size_t labels_at = bitmap_at + 8 + 8 * be64_at(bitmap_at);
    struct Case {
        std::size_t at;
        std::uint64_t value;
        const char* error;
    };
    // 1 << 61 words of 8 bytes come to 2^64, which wraps to 0 in 64 bits, so a size check done
    // after multiplying would miss it. Counts with the top bit set read as negative. Lowering the
    // label count by one leaves every array readable, so that error comes from DomainSet::build.
    for (const Case& c : {Case{leaves_at, 1ull << 61, "failed to fill whole buffer"},
                          Case{leaves_at, ~0ull, "negative array length"},
                          Case{bitmap_at, 1ull << 59, "failed to fill whole buffer"},
                          Case{bitmap_at, 1ull << 63, "negative array length"},
                          Case{labels_at, be64_at(labels_at) - 1,
                               "invalid DomainSet: label count does not match label bitmap"},
                          Case{labels_at, ~0ull >> 1, "failed to fill whole buffer"},
                          Case{13, 1ull << 40, "extra data exceeds file"}}) {
        Bytes bad = *content;
        set_be64(bad, c.at, c.value);
        auto r = decode(bad);
        ASSERT_FALSE(r) << c.at;
        EXPECT_EQ(r.error().text, c.error) << c.at;
    }
    // Flipped bytes across the arrays either fail cleanly or leave a well-formed trie to walk.
    int failed = 0;
    // The content must be at least 61 bytes long, or the step would be 0 and the loop would not
    // end.
    for (std::size_t at = 21; at < content->size(); at += content->size() / 61) {
        Bytes bad = *content;
        bad[at] ^= 0xA5;
        auto r = decode(bad);
        if (!r) {
            ++failed;
            continue;
        }
        ASSERT_TRUE(r->domains);
        // The answers are ignored, as a flipped label can rightly change them. What counts is that
        // the walk ends, which it does because build only accepts tries whose children are
        // numbered above their parents.
        for (const char* name : {"baidu.com", "www.qq.com", "google.com", "a.b.c.d.e.f"})
            (void)domain_lookup(*r->domains, name);
    }
    // Flips in labels or leaf words can pass, since build checks only their number. At least one
    // flip has to be refused, or the validation was not exercised.
    EXPECT_GT(failed, 0);
}

TEST(RuleSetStoreTest, LoadsReplacesAndKeepsSetsWhenALoadFails) {
    RuleSetStore store("223.5.5.5:53");
    EXPECT_FALSE(store.loaded());
    EXPECT_FALSE(store.geosite_contains("baidu.com"));
    EXPECT_FALSE(store.geoip_contains(addr("114.114.114.114")));
    EXPECT_EQ(store.domestic_dns(), "223.5.5.5:53");

    auto sets = load_rule_sets(kGeositeMrs, kGeoipMrs);
    ASSERT_TRUE(sets) << sets.error().text;
    store.replace(std::move(*sets), "10.0.0.1:53");
    // Run once after the first replace and again after the failed loads, to show that the answers
    // did not change.
    const auto check_answers = [&] {
        EXPECT_TRUE(store.loaded());
        EXPECT_TRUE(store.geosite_loaded() && store.geoip_loaded());
        EXPECT_TRUE(store.geosite_contains("www.baidu.com"));
        EXPECT_FALSE(store.geosite_contains("www.google.com"));
        EXPECT_TRUE(store.geoip_contains(addr("114.114.114.114")));
        EXPECT_FALSE(store.geoip_contains(addr("8.8.8.8")));
    };
    check_answers();
    EXPECT_TRUE(store.holds(kGeositeMrs, kGeoipMrs));
    // One differing path is enough for holds() to say no.
    EXPECT_FALSE(store.holds(kGeositeSrs, kGeoipMrs));

    TempDir dir;
    Bytes geoip = read_bytes(kGeoipSrs);
    geoip.resize(geoip.size() / 2);
    const std::string cut_geoip = dir.write("cut.srs", geoip);
    Bytes geosite = read_bytes(kGeositeMrs);
    geosite[geosite.size() / 2] ^= 0xFF;
    const std::string bad_geosite = dir.write("bad.mrs", geosite);

    // load_rule_sets returns its result without touching the store, so a failure reaches the store
    // only if a caller passes it to replace().
    auto failed = load_rule_sets(kGeositeSrs, cut_geoip);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "failed to load geoip " + cut_geoip + ": failed to fill whole buffer");
    failed = load_rule_sets(bad_geosite, kGeoipSrs);
    ASSERT_FALSE(failed);
    // Only the start is compared, because the rest is the zstd message for this particular damage.
    EXPECT_TRUE(failed.error().text.starts_with("failed to load geosite " + bad_geosite + ": zstd: "))
        << failed.error().text;
    failed = load_rule_sets(kGeositeSrs, dir.path.string() + "/missing.srs");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(
        failed.error().text.starts_with("failed to load geoip " + dir.path.string() + "/missing.srs: "));
    check_answers();
    EXPECT_EQ(store.geosite_path(), kGeositeMrs);
    EXPECT_EQ(store.geoip_path(), kGeoipMrs);

    // Sets of the wrong kind and empty paths leave the store without that set.
    auto swapped = load_rule_sets(kGeoipMrs, kGeositeMrs);
    ASSERT_TRUE(swapped);
    // Loading succeeds here with neither set filled, so callers have to look at the sets as well
    // as at the result.
    EXPECT_FALSE(swapped->geosite || swapped->geoip);
    auto none = load_rule_sets("", "");
    ASSERT_TRUE(none);
    store.replace(std::move(*none), "10.0.0.2:53");
    // loaded() tells that a replace has happened, not that any set is present.
    EXPECT_TRUE(store.loaded());
    EXPECT_FALSE(store.geosite_loaded() || store.geoip_loaded());
    EXPECT_FALSE(store.geosite_contains("baidu.com"));
    EXPECT_TRUE(store.holds("", ""));

    // Paths that differ from the held ones change nothing, not even the DNS address. Matching
    // paths update the address and leave the sets alone.
    EXPECT_FALSE(store.keep_sets("a", "b", "x:53"));
    EXPECT_EQ(store.domestic_dns(), "10.0.0.2:53");
    EXPECT_TRUE(store.keep_sets("", "", "x:53"));
    EXPECT_EQ(store.domestic_dns(), "x:53");
}

TEST(RuleSetStoreTest, LookupsRunWhileSetsAreReplaced) {
    RuleSetStore store("223.5.5.5:53");
    auto mrs = load_rule_sets(kGeositeMrs, kGeoipMrs);
    auto srs = load_rule_sets(kGeositeSrs, kGeoipSrs);
    ASSERT_TRUE(mrs && srs);
    std::atomic<bool> stop = false;
    std::atomic<int> wrong = 0;
    std::atomic<int> lookups = 0;
    // The threads refer to locals of this test. An ASSERT that returned before the joins would
    // destroy running threads, which terminates the process.
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop) {
                // Every stored pair of sets gives these answers.
                if (store.loaded()) {
                    ++lookups;
                    // The three calls are separate, so a replace may fall between them. The names
                    // and the address are therefore ones on which both pairs of sets agree.
                    if (!store.geosite_contains("www.taobao.com") || store.geosite_contains("google.com") ||
                        !store.geoip_contains(addr("223.5.5.5")))
                        ++wrong;
                }
                // Give the replacing thread its share of a small machine.
                std::this_thread::yield();
            }
        });
    // Even rounds store the SRS pair and odd ones the MRS pair. Each is copied, since the
    // originals are needed again.
    for (int i = 0; i < 40; ++i)
        store.replace(LoadedRuleSets(i % 2 ? *mrs : *srs), "223.5.5.5:53");
    // Must come before the joins, as the readers loop until they see it.
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(wrong, 0);
    // Zero wrong answers would also be the result if no reader had ever looked anything up.
    EXPECT_GT(lookups, 0);
}
