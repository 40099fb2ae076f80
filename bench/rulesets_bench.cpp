// Rule-set load cost and lookup speed on the shipped lists, beside a hash-set baseline.
//
//   rulesets_bench [geosite.mrs geosite.srs geoip.mrs geoip.srs]
//
// Lookups run on one million names (half inside the list) and one million IPv4 addresses (half
// inside). The baseline keeps the same domains in std::unordered_set and walks the suffixes of
// each name; every answer of the trie is checked against it. The names sit packed in lookup
// order, as a router meets a name it has just normalised, so neither side pays for scattered
// input strings.

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "srs/domainset.hpp"
#include "srs/rule_set.hpp"

using namespace tessel::srs;
using Clock = std::chrono::steady_clock;

namespace {

// Both mixes have this size, and each is filled to exactly half: 500,000 entries inside the set,
// then 500,000 outside, shuffled together afterwards.
constexpr std::size_t kLookups = 1'000'000;

// The member order is also the order of the command-line arguments, because main fills the struct
// from argv by position. Reordering the members would silently pair paths with the wrong table
// rows.
struct Paths {
    std::string geosite_mrs = BRENLOW_SOURCE_DIR "/data/geosite-cn.mrs";
    std::string geosite_srs = BRENLOW_SOURCE_DIR "/testing/data/rulesets/geosite-cn.srs";
    std::string geoip_mrs = BRENLOW_SOURCE_DIR "/data/geoip-cn.mrs";
    std::string geoip_srs = BRENLOW_SOURCE_DIR "/testing/data/rulesets/geoip-cn.srs";
};

// Called inside a forked child, this ends only the child. The parent then reads end-of-file from
// the pipe and stops with its own message.
[[noreturn]] void die(const std::string& why) {
    fmt::print(stderr, "rulesets_bench: {}\n", why);
    std::exit(1);
}

// A failed load ends the process, so callers use the result without checking it.
RuleSetContent load(const std::string& path) {
    auto c = load_rule_set(path);
    if (!c) die(path + ": " + c.error().text);
    return std::move(*c);
}

// The field name must include its colon. std::stol skips the padding and stops at the unit, so
// "VmRSS:   5120 kB" gives 5120. The result is -1 when no line starts with the field.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::stol(line.substr(std::string_view(field).size()));
    return -1;
}

std::size_t heap_in_use() {
    malloc_trim(0);
    return mallinfo2().uordblks;
}

// This goes through the pipe as raw bytes, so it must stay trivially copyable: no strings, vectors
// or pointers.
struct Memory {
    long rss_kib = 0;   // resident growth that stays after the load
    long peak_kib = 0;  // resident growth at the peak of the load
};

// Measured in a child process, so earlier work in this one does not blur the figures.
template <class Fn>
Memory measure_in_child(Fn fn) {
    // The pipe has to exist before the fork so that both processes share it. The child leaves
    // through _exit, which skips exit handlers and stdio flushing, so table rows still buffered in
    // the parent are not printed twice.
    int fds[2];
    if (::pipe(fds) != 0) die("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Free memory inherited from the parent is given back first. Otherwise the load could
        // reuse it and the growth would look smaller than it is.
        malloc_trim(0);
        const long before = status_kib("VmRSS:");
        // The result has to stay alive until the second reading. The trim after it returns the
        // load's scratch memory, so the resident figure covers what remains.
        auto kept = fn();
        malloc_trim(0);
        // With 9,000 KiB before, 12,000 after and a high-water mark of 15,000, this gives 3,000
        // resident and 6,000 at the peak.
        const Memory m{status_kib("VmRSS:") - before, status_kib("VmHWM:") - before};
        (void)kept;
        (void)!::write(fds[1], &m, sizeof m);
        ::_exit(0);
    }
    ::close(fds[1]);
    Memory m;
    // The read blocks until the child writes or ends. The parent has closed its own write end, so
    // a child that dies early, or a fork that failed, yields end-of-file here and not an endless
    // wait.
    if (::read(fds[0], &m, sizeof m) != sizeof m) die("child measurement failed");
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return m;
}

// Takes a copy, so the caller's order of runs survives the sort. The vector must not be empty. The
// callers pass 15 or 9 runs, so index 7 or 4 is the true middle.
double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class Fn>
double time_ms(Fn fn) {
    const auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The stored keys of a trie in name order.
std::vector<std::string> stored_names(const DomainSet& set) {
    // Walks the trie depth first with an explicit stack of node numbers and the characters
    // gathered so far. Keys are stored last character first, so "moc.a" on the stack comes out as
    // "a.com".
    std::vector<std::string> out;
    std::vector<std::pair<std::uint64_t, std::string>> stack{{0, ""}};
    while (!stack.empty()) {
        auto [node, key] = std::move(stack.back());
        stack.pop_back();
        // A leaf is recorded but the walk goes on below it, since one key may be the beginning of
        // a longer one.
        if (set.is_leaf(node)) out.emplace_back(key.rbegin(), key.rend());
        // Clear bits are the node's edges and the first set bit ends its list. Each earlier node
        // has one such end bit and no label for it, so subtracting the node number turns a bit
        // position into a label index: if node 1 starts at bit 3, its first label is labels()[2].
        for (std::uint64_t p = set.first_label(node); p < set.bit_length() && !set.bit(p); ++p)
            stack.push_back({set.child(p), key + static_cast<char>(set.labels()[p - node])});
    }
    return out;
}

// Together with std::equal_to<>, is_transparent lets the sets be searched with a string_view.
// Without it, each suffix probe would build a std::string and the baseline would be charged for
// that. The standard guarantees equal hashes for a string and a view of the same text.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Exact names, and names whose every subdomain matches ("+." entries).
struct HashBaseline {
    std::unordered_set<std::string, StringHash, std::equal_to<>> exact;
    // Held without the "+." prefix: "+.a.com" is stored as "a.com".
    std::unordered_set<std::string, StringHash, std::equal_to<>> below;

    explicit HashBaseline(const std::vector<std::string>& names) {
        for (const auto& n : names) {
            if (n.starts_with("+."))
                below.insert(n.substr(2));
            else
                exact.insert(n);
        }
    }
    bool contains(std::string_view name) const {
        if (exact.contains(name)) return true;
        for (std::size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1))
            if (below.contains(name.substr(dot + 1))) return true;
        return false;
    }
};

std::string random_label(std::mt19937_64& rng) {
    static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    // The length is 2 plus 0 to 8, so 2 to 10 characters.
    for (int n = 2 + rng() % 9; n > 0; --n)
        s += kChars[rng() % kChars.size()];
    return s;
}

// The stored list must not be empty, since entries are picked modulo its size. The fixed seed
// makes the same list give the same names on each run with the same standard library.
std::vector<std::string> name_mix(const std::vector<std::string>& stored, const HashBaseline& baseline) {
    static constexpr std::string_view kTlds[] = {"com", "net", "org", "io", "dev", "jp",
                                                 "de",  "uk",  "fr",  "us", "app"};
    std::mt19937_64 rng(2024);
    std::vector<std::string> inside, outside;
    while (inside.size() < kLookups / 2) {
        const std::string& s = stored[rng() % stored.size()];
        const std::string base = s.starts_with("+.") ? s.substr(2) : s;
        switch (rng() % 3) {
            case 0:
                inside.push_back(base);
                break;
            case 1:
                inside.push_back(random_label(rng) + "." + base);
                break;
            default:
                inside.push_back("www." + random_label(rng) + "." + base);
                break;
        }
        // The baseline decides what counts as inside. A subdomain made from an exact entry, such
        // as "k3.x.com" from "x.com", is dropped again unless another entry covers it, and the
        // loop draws once more.
        if (!baseline.contains(inside.back())) inside.pop_back();
    }
    while (outside.size() < kLookups / 2) {
        std::string name;
        if (rng() % 4 == 0) {  // near misses: a listed name with a longer first label
            const std::string& s = stored[rng() % stored.size()];
            // No dot is added, so "ab" and "x.com" make "abx.com". It shares its whole ending with
            // a listed name, so a walk from the last character gets deep before it fails.
            name = random_label(rng) + (s.starts_with("+.") ? s.substr(2) : s);
        } else {
            name = random_label(rng) + "." + random_label(rng) + "." +
                   std::string(kTlds[rng() % std::size(kTlds)]);
            if (rng() % 2) name = "www." + name;
        }
        if (!baseline.contains(name)) outside.push_back(std::move(name));
    }
    std::vector<std::string> mix = std::move(inside);
    mix.insert(mix.end(), outside.begin(), outside.end());
    // Without the shuffle all hits would come before all misses, and branch prediction would
    // flatter the lookups.
    std::shuffle(mix.begin(), mix.end(), rng);
    return mix;
}

std::vector<std::uint32_t> address_mix(const IpRangeSet& set) {
    std::mt19937_64 rng(99);
    std::vector<std::uint32_t> mix;
    std::size_t inside = 0;
    while (mix.size() < kLookups) {
        std::uint32_t a;
        if (inside < kLookups / 2) {
            const IpRange& r = set.ranges[rng() % set.ranges.size()];
            a = r.from + static_cast<std::uint32_t>(rng() % (std::uint64_t{r.to} - r.from + 1));
        } else {
            // Redraws until the address falls outside, so the set must leave part of the address
            // space uncovered.
            do
                a = static_cast<std::uint32_t>(rng());
            while (range_lookup(set, a));
        }
        inside += range_lookup(set, a);
        mix.push_back(a);
    }
    std::shuffle(mix.begin(), mix.end(), rng);
    return mix;
}

// The names back to back in one buffer, in lookup order.
struct PackedNames {
    std::string bytes;
    // These point into bytes, so the object must stay where it was built: views in a copy would
    // still refer to the original's buffer.
    std::vector<std::string_view> views;

    explicit PackedNames(const std::vector<std::string>& names) {
        std::size_t total = 0;
        for (const auto& n : names)
            total += n.size();
        bytes.reserve(total);
        for (const auto& n : names)
            bytes += n;
        // Views are taken only after the last append, when the buffer can no longer move.
        std::size_t at = 0;
        for (const auto& n : names) {
            views.emplace_back(bytes.data() + at, n.size());
            at += n.size();
        }
    }
};

// Runs the contenders in turns, so that drift in the machine's speed hits all alike, and
// returns each one's median rate in lookups per second.
template <class Item>
std::vector<double> interleaved_rates(const std::vector<Item>& items,
                                      const std::vector<std::function<bool(Item)>>& contenders,
                                      std::vector<std::size_t>& hits) {
    std::vector<std::vector<double>> runs(contenders.size());
    hits.assign(contenders.size(), 0);
    for (int r = 0; r < 9; ++r) {
        for (std::size_t c = 0; c < contenders.size(); ++c) {
            const auto& fn = contenders[c];
            // Counting the hits also keeps the lookups from being optimised away as unused work.
            std::size_t n = 0;
            runs[c].push_back(time_ms([&] {
                for (const Item& item : items)
                    n += fn(item);
            }));
            // Each round overwrites the count, which is enough because all rounds run the same
            // items.
            hits[c] = n;
        }
    }
    // A median of 50 ms for 1,000,000 items gives 20,000,000 lookups per second.
    std::vector<double> rates;
    for (auto& r : runs)
        rates.push_back(items.size() / (median_ms(r) / 1000));
    return rates;
}

}  // namespace

int main(int argc, char** argv) {
    Paths paths;
    // Only a full set of four paths replaces the defaults; with any other number of arguments they
    // stay.
    if (argc == 5) paths = {argv[1], argv[2], argv[3], argv[4]};

    fmt::print("{:<16} {:>10} {:>10} {:>12} {:>12} {:>12}\n", "file", "load ms", "held KiB", "RSS KiB",
               "peak KiB", "entries");
    for (const auto& [label, path] : {std::pair{"geosite-cn.mrs", paths.geosite_mrs},
                                      {"geosite-cn.srs", paths.geosite_srs},
                                      {"geoip-cn.mrs", paths.geoip_mrs},
                                      {"geoip-cn.srs", paths.geoip_srs}}) {
        std::vector<double> runs;
        // The loaded content is discarded inside the timed call, so the time includes freeing it.
        for (int r = 0; r < 15; ++r)
            runs.push_back(time_ms([&] { (void)load(path); }));
        const std::size_t heap_before = heap_in_use();
        RuleSetContent c = load(path);
        IpRangeSet ranges = normalize_ip_ranges(c.ranges);
        c.ranges = {};
        const std::size_t held = heap_in_use() - heap_before;
        // Only the domains and the normalised ranges leave the lambda. The rest of the loaded
        // content is destroyed before the child's final reading.
        const Memory m = measure_in_child([&] {
            RuleSetContent k = load(path);
            return std::pair(std::move(k.domains), normalize_ip_ranges(std::move(k.ranges)));
        });
        const std::string entries = c.domains ? fmt::format("{} nodes", c.domains->node_count())
                                              : fmt::format("{} ranges", ranges.ranges.size());
        fmt::print("{:<16} {:>10.2f} {:>10} {:>12} {:>12} {:>12}\n", label, median_ms(runs), held / 1024,
                   m.rss_kib, m.peak_kib, entries);
    }

    const DomainSet site_mrs = *load(paths.geosite_mrs).domains;
    const DomainSet site_srs = *load(paths.geosite_srs).domains;
    // The baseline is built from the mrs trie alone, so checking the srs trie against it also
    // compares the two formats.
    const std::vector<std::string> stored = stored_names(site_mrs);

    const std::size_t heap_before = heap_in_use();
    const HashBaseline* baseline = new HashBaseline(stored);
    const std::size_t baseline_heap = heap_in_use() - heap_before;
    const Memory baseline_mem = measure_in_child([&] { return HashBaseline(stored); });

    const PackedNames packed(name_mix(stored, *baseline));
    const std::vector<std::string_view>& names = packed.views;
    std::size_t mismatches = 0;
    for (const auto n : names)
        mismatches += (domain_lookup(site_mrs, n) != baseline->contains(n)) +
                      (domain_lookup(site_srs, n) != baseline->contains(n));

    std::vector<std::size_t> hits;
    // The order of this list fixes the indices used for rates and hits below: mrs, srs, hash set,
    // portable walk.
    const auto rates = interleaved_rates<std::string_view>(
        names,
        {[&](std::string_view n) { return domain_lookup(site_mrs, n); },
         [&](std::string_view n) { return domain_lookup(site_srs, n); },
         [&](std::string_view n) { return baseline->contains(n); },
         [&](std::string_view n) { return domain_lookup_portable(site_mrs, n); }},
        hits);
    const double rate_mrs = rates[0], rate_srs = rates[1], rate_hash = rates[2], rate_portable = rates[3];
    const std::size_t hits_mrs = hits[0], hits_srs = hits[1], hits_hash = hits[2];

    fmt::print("\n{} names ({} stored keys), {} inside; trie/baseline disagreements: {}\n", names.size(),
               stored.size(), hits_hash, mismatches);
    fmt::print("{:<28} {:>14} {:>10} {:>12} {:>10}\n", "domain lookup", "lookups/s", "ns/lookup", "held KiB",
               "RSS KiB");
    fmt::print("{:<28} {:>14.0f} {:>10.1f} {:>12} {:>10}\n", "trie (mrs, domain_lookup)", rate_mrs,
               1e9 / rate_mrs, site_mrs.memory_bytes() / 1024, "");
    fmt::print("{:<28} {:>14.0f} {:>10.1f} {:>12} {:>10}\n", "trie (srs, domain_lookup)", rate_srs,
               1e9 / rate_srs, site_srs.memory_bytes() / 1024, "");
    fmt::print("{:<28} {:>14.0f} {:>10.1f} {:>12} {:>10}\n", "trie (mrs, portable walk)", rate_portable,
               1e9 / rate_portable, site_mrs.memory_bytes() / 1024, "");
    fmt::print("{:<28} {:>14.0f} {:>10.1f} {:>12} {:>10}\n", "unordered_set suffix walk", rate_hash,
               1e9 / rate_hash, baseline_heap / 1024, baseline_mem.rss_kib);
    // A speed ratio above 1 means the trie is faster; a memory ratio above 1 means the hash set
    // takes more.
    fmt::print("trie/baseline speed: mrs {:.2f}x, srs {:.2f}x; baseline/trie memory: {:.1f}x\n",
               rate_mrs / rate_hash, rate_srs / rate_hash, double(baseline_heap) / site_mrs.memory_bytes());
    // The comparison comes after the printing, so the figures are visible even when the run fails.
    // It is also the only check of the portable walk, which the mismatch loop leaves out.
    if (hits_mrs != hits_hash || hits_srs != hits_hash || hits[3] != hits_hash)
        die("trie and baseline disagree");

    IpRangeSet ip_mrs = normalize_ip_ranges(load(paths.geoip_mrs).ranges);
    IpRangeSet ip_srs = normalize_ip_ranges(load(paths.geoip_srs).ranges);
    // Both lists are compared in normalised form, and the address test below then needs only one
    // of them.
    if (ip_mrs.ranges != ip_srs.ranges) die("geoip formats disagree");
    const std::vector<std::uint32_t> addresses = address_mix(ip_mrs);
    std::vector<std::size_t> ip_hits;
    const auto ip_rates = interleaved_rates<std::uint32_t>(
        addresses, {[&](std::uint32_t a) { return range_lookup(ip_mrs, a); }}, ip_hits);
    const std::size_t inside = ip_hits[0];
    const double ip_rate = ip_rates[0];
    fmt::print("\nrange_lookup: {} addresses, {} inside, {} ranges: {:.0f} lookups/s ({:.1f} ns/lookup)\n",
               addresses.size(), inside, ip_mrs.ranges.size(), ip_rate, 1e9 / ip_rate);
    delete baseline;
    return 0;
}
