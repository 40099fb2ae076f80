/*
 * Builds the byte strings the tests feed to the rule-set readers, from the inside out: names
 * become trie arrays, arrays and address pairs become items or payloads, and these are wrapped in
 * rules, headers and a compressed file. The put functions append to a buffer and the rest return a
 * fresh value, so pieces can be joined in an order or with counts that no valid file would have.
 * Nothing here checks its input.
 */
#pragma once
// Test-side writers for tries and rule-set files, so each case can state exactly which bytes a
// reader meets.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>
#include <zstd.h>

namespace srs_test {

using Bytes = std::vector<std::uint8_t>;

// For keys "a" and "bc" the nodes come out as root, a, b, c, giving leaf bits 0101, bitmap bits
// 0011011 and labels "abc".
struct TrieArrays {
    std::vector<std::uint64_t> leaves;
    std::vector<std::uint64_t> label_bitmap;
    std::vector<std::uint8_t> labels;
};

// A breadth-first LOUDS-sparse trie holding `keys` as given (callers pass reversed names).
// `descending` lays each node's labels out in descending order, as an unsorted file would.
inline TrieArrays build_trie(const std::vector<std::string>& keys, bool descending = false) {
    struct Node {
        std::map<std::uint8_t, std::unique_ptr<Node>> children;
        bool leaf = false;
    };
    Node root;
    for (const auto& key : keys) {
        Node* n = &root;
        for (char c : key) {
            auto& slot = n->children[static_cast<std::uint8_t>(c)];
            if (!slot) slot = std::make_unique<Node>();
            n = slot.get();
        }
        n->leaf = true;
    }
    TrieArrays t;
    std::vector<bool> bits, leaves;
    std::vector<const Node*> queue{&root};
    // The queue grows while it is walked, so it is indexed; the push in emit could invalidate an
    // iterator.
    for (std::size_t i = 0; i < queue.size(); ++i) {
        leaves.push_back(queue[i]->leaf);
        const auto emit = [&](const auto& entry) {
            bits.push_back(false);
            t.labels.push_back(entry.first);
            queue.push_back(entry.second.get());
        };
        const auto& children = queue[i]->children;
        if (descending)
            std::for_each(children.rbegin(), children.rend(), emit);
        else
            std::for_each(children.begin(), children.end(), emit);
        // Each child wrote a 0 and this 1 closes the node, so a node without children is a lone 1
        // and n nodes take 2n-1 bits.
        bits.push_back(true);
    }
    const auto pack = [](const std::vector<bool>& v) {
        // Bit 0 is the lowest bit of word 0; 65 bits take two words, with the unused high bits
        // left at 0.
        std::vector<std::uint64_t> words((v.size() + 63) / 64);
        for (std::size_t i = 0; i < v.size(); ++i)
            if (v[i]) words[i / 64] |= std::uint64_t{1} << (i % 64);
        return words;
    };
    t.label_bitmap = pack(bits);
    t.leaves = pack(leaves);
    return t;
}

// Turning names round lets those with a common suffix share a path from the root.
inline std::string reversed(std::string s) {
    return {s.rbegin(), s.rend()};
}

inline void put_be64(Bytes& out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Low seven bits first, with the top bit set on all but the last byte: 300 becomes 0xAC 0x02, and
// 0 still takes one byte.
inline void put_uvarint(Bytes& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}
inline void put(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

inline Bytes zstd_compress(const Bytes& content) {
    Bytes out(ZSTD_compressBound(content.size()));
    out.resize(ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3));
    return out;
}
inline Bytes zlib_compress(const Bytes& content) {
    // compress2 reads size as the room available and overwrites it with the length produced.
    uLongf size = compressBound(content.size());
    Bytes out(size);
    compress2(out.data(), &size, content.data(), content.size(), 6);
    out.resize(size);
    return out;
}

// MRS content header: magic, version 1, behaviour, rule count, extra length and bytes.
inline Bytes mrs_header(std::uint8_t behaviour, std::int64_t extra_len = 0, const Bytes& extra = {}) {
    Bytes out{'M', 'R', 'S', 1, behaviour};
    put_be64(out, 1);
    // Kept separate from the size of extra so that a test can announce a length that is wrong; -1
    // goes out as eight 0xFF bytes.
    put_be64(out, static_cast<std::uint64_t>(extra_len));
    put(out, extra);
    return out;
}

inline Bytes mrs_domain_payload(const TrieArrays& t, std::uint8_t version = 1) {
    Bytes out{version};
    put_be64(out, t.leaves.size());
    for (auto w : t.leaves)
        put_be64(out, w);
    put_be64(out, t.label_bitmap.size());
    for (auto w : t.label_bitmap)
        put_be64(out, w);
    put_be64(out, t.labels.size());
    put(out, t.labels);
    return out;
}

// The 16-byte IPv4-mapped form: ten zero bytes and two 0xff before the address.
inline Bytes mapped(std::uint32_t v4) {
    Bytes out(10, 0);
    out.push_back(0xff);
    out.push_back(0xff);
    for (int i = 3; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(v4 >> (8 * i)));
    return out;
}

inline Bytes mrs_file(const Bytes& content) {
    return zstd_compress(content);
}
inline Bytes srs_file(const Bytes& body) {
    Bytes out{'S', 'R', 'S', 1};
    put(out, zlib_compress(body));
    return out;
}

// SRS items.
inline Bytes srs_domain_item(const TrieArrays& t) {
    Bytes out{2, 1};
    put_uvarint(out, t.leaves.size());
    for (auto w : t.leaves)
        put_be64(out, w);
    put_uvarint(out, t.label_bitmap.size());
    for (auto w : t.label_bitmap)
        put_be64(out, w);
    put_uvarint(out, t.labels.size());
    put(out, t.labels);
    return out;
}
inline Bytes srs_ip_item(const std::vector<std::pair<Bytes, Bytes>>& pairs, std::uint8_t version = 1) {
    Bytes out{6, version};
    // The pair count is a fixed eight bytes, while the address lengths and the counts in a domain
    // item are uvarints.
    put_be64(out, pairs.size());
    for (const auto& [from, to] : pairs) {
        put_uvarint(out, from.size());
        put(out, from);
        put_uvarint(out, to.size());
        put(out, to);
    }
    return out;
}
inline Bytes v4(std::uint32_t a) {
    return {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
            static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)};
}
// A default rule from its items, with the end marker and invert flag.
inline Bytes srs_default_rule(const std::vector<Bytes>& items) {
    Bytes out{0};
    for (const auto& item : items)
        put(out, item);
    out.push_back(0xFF);
    out.push_back(0);
    return out;
}
inline Bytes srs_body(const std::vector<Bytes>& rules) {
    Bytes out;
    put_uvarint(out, rules.size());
    for (const auto& r : rules)
        put(out, r);
    return out;
}

// An octet above 255 would spill into its neighbour.
constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

}  // namespace srs_test
