#include "srs/trie.hpp"

#include <fmt/format.h>

namespace tessel::srs {

namespace {

// Positions are kept in 32-bit ranks and samples.
constexpr std::uint64_t kMaxBitmapWords = (std::uint64_t{1} << 32) / 64 - 1;

IoError invalid_domain_set(std::string_view why) {
    return {ErrorKind::InvalidData, fmt::format("invalid DomainSet: {}", why)};
}

}  // namespace

RankIndex build_rank_index(const std::vector<std::uint64_t>& words) {
    RankIndex index;
    index.ranks.reserve(words.size() + 1);
    std::uint32_t total = 0;
    for (std::size_t w = 0; w < words.size(); ++w) {
        index.ranks.push_back(total);
        std::uint64_t bits = words[w];
        const std::uint32_t count = static_cast<std::uint32_t>(std::popcount(bits));
        // The samples fall on the ones whose index is a multiple of 32.
        std::uint32_t next_sample = (total + 31) / 32 * 32;
        while (next_sample < total + count) {
            const unsigned r = next_sample - total;
            index.selects.push_back(static_cast<std::uint32_t>(w * 64 + select_in_word(bits, r)));
            next_sample += 32;
        }
        total += count;
    }
    index.ranks.push_back(total);
    return index;
}

std::size_t DomainSet::memory_bytes() const {
    return sizeof(*this) + leaves_.capacity() * 8 + label_bitmap_.capacity() * 8 + labels_.capacity() +
           ranks_.capacity() * 4 + selects_.capacity() * 4;
}

Result<DomainSet> DomainSet::build(TrieOrigin origin, std::vector<std::uint64_t> leaves,
                                   std::vector<std::uint64_t> label_bitmap,
                                   std::vector<std::uint8_t> labels) {
    if (label_bitmap.size() > kMaxBitmapWords) return fail(invalid_domain_set("label bitmap too large"));

    DomainSet set;
    set.origin_ = origin;
    RankIndex index = build_rank_index(label_bitmap);
    set.ranks_ = std::move(index.ranks);
    set.selects_ = std::move(index.selects);
    const std::uint64_t nodes = set.ranks_.back();

    // Walk the closing 1-bits. In a breadth-first tree node j+1 is entered through the (j+1)-th
    // edge, which must lie before node j closes: so the j-th one sits at position 2j+1 or later,
    // except the last, which closes after exactly nodes-1 edges. This makes every child's number
    // larger than its parent's and every label index of a reachable node fall inside `labels`.
    std::uint64_t j = 0;
    std::uint64_t node_start = 0;  // one past the last 1-bit seen
    for (std::size_t w = 0; w < label_bitmap.size(); ++w) {
        for (std::uint64_t bits = label_bitmap[w]; bits != 0; bits &= bits - 1, ++j) {
            const std::uint64_t pos = w * 64 + static_cast<unsigned>(std::countr_zero(bits));
            if (j + 1 < nodes && pos < 2 * j + 1)
                return fail(invalid_domain_set("label bitmap is not a breadth-first tree"));
            node_start = pos + 1;
        }
    }
    if (nodes == 0) {
        if (!labels.empty()) return fail(invalid_domain_set("labels without nodes"));
        // Words without a 1-bit close no node, so they hold no labels; kept, they would send a
        // lookup's scan of the root across them and past the labels.
        label_bitmap.clear();
    } else {
        const std::uint64_t last_one = node_start - 1;
        if (last_one - (nodes - 1) != labels.size() || labels.size() != nodes - 1)
            return fail(invalid_domain_set("label count does not match label bitmap"));
    }
    if (leaves.size() < (nodes + 63) / 64)
        return fail(invalid_domain_set("leaf bitmap shorter than node count"));

    set.leaves_ = std::move(leaves);
    set.label_bitmap_ = std::move(label_bitmap);
    set.label_count_ = labels.size();
    labels.resize(labels.size() + kLabelPadding, 0);
    labels.shrink_to_fit();
    set.labels_ = std::move(labels);
    return set;
}

}  // namespace tessel::srs
