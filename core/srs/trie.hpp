#pragma once
// A succinct trie of reversed domain names in the LOUDS-sparse layout. Every node is a run of
// 0-bits in `label_bitmap` (one per outgoing edge, each with its label byte) closed by a 1-bit;
// nodes are numbered in breadth-first order, the root first.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/io_error.hpp"

namespace tessel::srs {

// Which reader built a set; it selects the lookup rules (wildcard or marker labels).
enum class TrieOrigin { Mrs, Srs };

class DomainSet {
  public:
    // Checks the arrays and builds the rank/select index. A trie that is not a well-formed
    // breadth-first tree fails here, so lookups never meet cycles or dangling labels.
    static Result<DomainSet> build(TrieOrigin origin, std::vector<std::uint64_t> leaves,
                                   std::vector<std::uint64_t> label_bitmap, std::vector<std::uint8_t> labels);

    TrieOrigin origin() const { return origin_; }
    const std::vector<std::uint64_t>& leaves() const { return leaves_; }
    const std::vector<std::uint64_t>& label_bitmap() const { return label_bitmap_; }
    const std::vector<std::uint8_t>& labels() const { return labels_; }
    const std::vector<std::uint32_t>& ranks() const { return ranks_; }
    const std::vector<std::uint32_t>& selects() const { return selects_; }
    // Every node's labels are strictly ascending, so a scan may stop at the first larger label.
    bool sorted_labels() const { return sorted_labels_; }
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
        return ranks_[word] + static_cast<unsigned>(std::popcount(below));
    }
    // Position of the 1-bit with zero-based index k; the bit length when there is none.
    std::uint64_t select1(std::uint64_t k) const;
    // The node reached through the label at bitmap position `pos`.
    std::uint64_t child(std::uint64_t pos) const { return pos + 1 - rank1(pos + 1); }
    // Bitmap position of a node's first label (its closing 1-bit when it has none).
    std::uint64_t first_label(std::uint64_t node) const { return node == 0 ? 0 : select1(node - 1) + 1; }

  private:
    DomainSet() = default;

    TrieOrigin origin_ = TrieOrigin::Mrs;
    std::vector<std::uint64_t> leaves_;
    std::vector<std::uint64_t> label_bitmap_;
    std::vector<std::uint8_t> labels_;
    std::vector<std::uint32_t> ranks_;
    std::vector<std::uint32_t> selects_;
    bool sorted_labels_ = false;
};

// ranks: the 1-bits before each word plus the total; selects: the position of every 32nd 1-bit.
struct RankIndex {
    std::vector<std::uint32_t> ranks;
    std::vector<std::uint32_t> selects;
};
RankIndex build_rank_index(const std::vector<std::uint64_t>& words);

}  // namespace tessel::srs
