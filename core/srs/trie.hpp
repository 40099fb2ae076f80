#pragma once
// A succinct trie of reversed domain names in the LOUDS-sparse layout. Every node is a run of
// 0-bits in `label_bitmap` (one per outgoing edge, each with its label byte) closed by a 1-bit;
// nodes are numbered in breadth-first order, the root first.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/io_error.hpp"

namespace tessel::srs {

// Without a popcount instruction in the baseline target, std::popcount is a library call;
// this stays inline on the lookup path.
inline unsigned popcount64(std::uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555);
    x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0F;
    return static_cast<unsigned>((x * 0x0101010101010101) >> 56);
}

// kSelectInByte[b][r]: position of the r-th set bit of byte b.
inline constexpr auto kSelectInByte = [] {
    std::array<std::array<std::uint8_t, 8>, 256> table{};
    for (unsigned b = 0; b < 256; ++b) {
        unsigned r = 0;
        for (unsigned i = 0; i < 8; ++i)
            if ((b >> i) & 1) table[b][r++] = static_cast<std::uint8_t>(i);
    }
    return table;
}();

// Position of the r-th set bit (zero-based) of a word that has more than r set bits: the byte
// from running byte counts, the bit from the table.
inline unsigned select_in_word(std::uint64_t word, unsigned r) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHigh = 0x8080808080808080;
    std::uint64_t counts = word - ((word >> 1) & 0x5555555555555555);
    counts = (counts & 0x3333333333333333) + ((counts >> 2) & 0x3333333333333333);
    counts = (counts + (counts >> 4)) & 0x0F0F0F0F0F0F0F0F;
    const std::uint64_t running = counts * kOnes;  // byte i: set bits in bytes 0..i
    // High bit of byte i set where running_i <= r; these are the low bytes, counted here.
    const std::uint64_t at_most = ((r * kOnes) | kHigh) - running;
    const unsigned byte = static_cast<unsigned>((((at_most & kHigh) >> 7) * kOnes) >> 56);
    const unsigned before = byte == 0 ? 0 : static_cast<unsigned>((running >> (8 * byte - 8)) & 0xFF);
    return 8 * byte + kSelectInByte[(word >> (8 * byte)) & 0xFF][r - before];
}

// Which reader built a set; it selects the lookup rules (wildcard or marker labels).
enum class TrieOrigin { Mrs, Srs };

class DomainSet {
  public:
    // Bytes readable past the last label, so a node's labels can be compared 16 at a time.
    static constexpr std::size_t kLabelPadding = 16;

    // Checks the arrays and builds the rank/select index. A trie that is not a well-formed
    // breadth-first tree fails here, so every node a lookup reaches has its labels inside
    // `labels` and a child numbered above it.
    static Result<DomainSet> build(TrieOrigin origin, std::vector<std::uint64_t> leaves,
                                   std::vector<std::uint64_t> label_bitmap, std::vector<std::uint8_t> labels);

    TrieOrigin origin() const { return origin_; }
    const std::vector<std::uint64_t>& leaves() const { return leaves_; }
    const std::vector<std::uint64_t>& label_bitmap() const { return label_bitmap_; }
    std::span<const std::uint8_t> labels() const { return {labels_.data(), label_count_}; }
    const std::vector<std::uint32_t>& ranks() const { return ranks_; }
    const std::vector<std::uint32_t>& selects() const { return selects_; }
    std::size_t node_count() const { return ranks_.back(); }
    // Bytes held by the arrays.
    std::size_t memory_bytes() const;

    std::uint64_t bit_length() const { return std::uint64_t{label_bitmap_.size()} * 64; }
    bool bit(std::uint64_t pos) const { return (label_bitmap_[pos / 64] >> (pos % 64)) & 1; }
    bool is_leaf(std::uint64_t node) const {
        return node / 64 < leaves_.size() && ((leaves_[node / 64] >> (node % 64)) & 1);
    }
    // 1-bits strictly below `pos`.
    std::uint64_t rank1(std::uint64_t pos) const {
        const std::uint64_t word = pos / 64;
        if (word >= label_bitmap_.size()) return ranks_.back();
        const unsigned shift = pos % 64;
        const std::uint64_t below = shift == 0 ? 0 : label_bitmap_[word] << (64 - shift);
        return ranks_[word] + popcount64(below);
    }
    // Position of the 1-bit with zero-based index k; the bit length when there is none.
    std::uint64_t select1(std::uint64_t k) const {
        if (k >= ranks_.back()) return bit_length();
        // From the sample, count the ones of the following words directly: the wanted bit is at
        // most 31 ones further, usually in the same word.
        const std::uint64_t sample = selects_[k / 32];
        unsigned r = static_cast<unsigned>(k % 32);
        std::uint64_t word = sample / 64;
        std::uint64_t bits = label_bitmap_[word] & (~std::uint64_t{0} << (sample % 64));
        for (unsigned count = popcount64(bits); r >= count; count = popcount64(bits)) {
            r -= count;
            bits = label_bitmap_[++word];
        }
        return word * 64 + select_in_word(bits, r);
    }
    // Position of the first 1-bit at or after `pos` (the end of a node's labels), or the bit
    // length.
    std::uint64_t next_one(std::uint64_t pos) const {
        std::uint64_t word = pos / 64;
        if (word >= label_bitmap_.size()) return bit_length();
        const std::uint64_t bits = label_bitmap_[word] >> (pos % 64);
        if (bits != 0) return pos + static_cast<unsigned>(std::countr_zero(bits));
        while (++word < label_bitmap_.size())
            if (label_bitmap_[word] != 0)
                return word * 64 + static_cast<unsigned>(std::countr_zero(label_bitmap_[word]));
        return bit_length();
    }
    // The node reached through the label at bitmap position `pos`.
    std::uint64_t child(std::uint64_t pos) const { return pos + 1 - rank1(pos + 1); }
    // The same when `pos` is known to lie in node `node`: exactly `node` 1-bits precede it.
    static std::uint64_t child_in(std::uint64_t node, std::uint64_t pos) { return pos + 1 - node; }
    // Bitmap position of a node's first label (its closing 1-bit when it has none).
    std::uint64_t first_label(std::uint64_t node) const { return node == 0 ? 0 : select1(node - 1) + 1; }
    // The label at bitmap position `pos` of node `node`; `labels_data()[pos - node]`.
    const std::uint8_t* labels_data() const { return labels_.data(); }

  private:
    DomainSet() = default;

    TrieOrigin origin_ = TrieOrigin::Mrs;
    std::vector<std::uint64_t> leaves_;
    std::vector<std::uint64_t> label_bitmap_;
    std::vector<std::uint8_t> labels_;  // label_count_ labels, then kLabelPadding zero bytes
    std::size_t label_count_ = 0;
    std::vector<std::uint32_t> ranks_;
    std::vector<std::uint32_t> selects_;
};

// ranks: the 1-bits before each word plus the total; selects: the position of every 32nd 1-bit.
struct RankIndex {
    std::vector<std::uint32_t> ranks;
    std::vector<std::uint32_t> selects;
};
RankIndex build_rank_index(const std::vector<std::uint64_t>& words);

}  // namespace tessel::srs
