// The trie walks, compiled once for any x86-64 or other processor and once more with the
// popcount and bit-deposit instructions (see domainset.cpp). The including file provides
// `bit_count` and `bit_select` for the flavour it builds.

// Position of a node's first label (its closing 1-bit when it has none): the 1-bit with index
// node-1, counted on from the nearest sample in `selects`.
inline std::uint64_t first_label_of(const DomainSet& set, std::uint64_t node) {
    if (node == 0) return 0;
    const std::uint64_t k = node - 1;
    if (k >= set.node_count()) return set.bit_length();
    const std::uint64_t* words = set.label_bitmap().data();
    const std::uint64_t sample = set.selects()[k / 32];
    unsigned r = static_cast<unsigned>(k % 32);
    std::uint64_t word = sample / 64;
    std::uint64_t bits = words[word] & (~std::uint64_t{0} << (sample % 64));
    for (unsigned count = bit_count(bits); r >= count; count = bit_count(bits)) {
        r -= count;
        bits = words[++word];
    }
    return word * 64 + bit_select(bits, r) + 1;
}

// The labels of node `node` from `pos` on, as if read one by one in file order: a '*' pushes a
// cursor, a '+' matches, the key byte descends. Chunks of 16 labels are compared at once.
template <class PushCursor>
Scan scan_mrs_node(const DomainSet& set, std::uint64_t& node, std::uint64_t& pos, std::uint8_t b,
                   PushCursor push_cursor) {
    const std::uint64_t end = set.next_one(pos);
    if (end == pos + 1) {
        // Most nodes below the top levels have a single label.
        const std::uint8_t label = set.labels_data()[pos - node];
        if (label == kPlus) return Scan::Matched;
        if (label == kStar) {
            push_cursor(node, pos);
            return Scan::Ended;
        }
        if (label != b) return Scan::Ended;
        node = DomainSet::child_in(node, pos);
        pos = first_label_of(set, node);
        return Scan::Descended;
    }
    while (pos < end) {
        const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(kChunk, end - pos));
        const ChunkMasks m = chunk_masks(set.labels_data() + (pos - node), n, b, kStar, kPlus);
        const unsigned descend = m.key & ~m.first & ~m.second;  // '*' and '+' never act as the key byte
        const unsigned stop = std::min(lowest(descend), lowest(m.second));
        for (unsigned stars = m.first & ((1u << stop) - 1); stars != 0; stars &= stars - 1)
            push_cursor(node, pos + lowest(stars));
        if (stop < kChunk) {
            if ((m.second >> stop) & 1) return Scan::Matched;
            node = DomainSet::child_in(node, pos + stop);
            pos = first_label_of(set, node);
            return Scan::Descended;
        }
        pos += n;
    }
    return Scan::Ended;
}

bool lookup_mrs(const DomainSet& set, ReversedKey key) {
    const auto labels = set.labels();
    if (labels.empty()) return false;
    if (key.size() == 0) return set.is_leaf(0);
    const std::uint64_t bits = set.bit_length();

    struct Cursor {
        std::uint64_t node;  // the node holding the '*' label
        std::uint64_t pos;
        std::size_t key_index;
    };
    std::vector<Cursor> cursors;  // stays unallocated unless a '*' label is met

    std::uint64_t node = 0;
    std::uint64_t pos = 0;
    std::size_t ki = 0;
    for (;;) {
        if (ki == key.size()) return set.is_leaf(node);
        const Scan scan = scan_mrs_node(set, node, pos, key[ki], [&](std::uint64_t n, std::uint64_t p) {
            cursors.push_back({n, p, ki});
        });
        if (scan == Scan::Matched) return true;
        if (scan == Scan::Descended) {
            ++ki;
            continue;
        }

        // Backtrack: let the most recent '*' swallow one whole name label.
        bool resumed = false;
        while (!resumed) {
            if (cursors.empty()) return false;
            const Cursor cursor = cursors.back();
            cursors.pop_back();
            const std::uint64_t star_child = DomainSet::child_in(cursor.node, cursor.pos);
            std::size_t k = cursor.key_index;
            while (k < key.size() && key[k] != kDot)
                ++k;
            if (k == key.size()) {
                if (set.is_leaf(star_child)) return true;
                continue;
            }
            for (std::uint64_t p = first_label_of(set, star_child); p < bits && !set.bit(p); ++p) {
                const std::uint64_t li = p - star_child;
                if (li >= labels.size()) return false;
                if (labels[li] == kDot) {
                    node = star_child;
                    pos = p;
                    ki = k;
                    resumed = true;
                    break;
                }
            }
        }
    }
}

// One node's labels for key byte `b`, as if read one by one: 0x0D matches, 0x0A matches at a
// dot whose boundary child is a leaf, the key byte descends.
Scan scan_srs_node(const DomainSet& set, std::uint64_t& node, std::uint64_t& pos, std::uint8_t b) {
    const std::uint64_t end = set.next_one(pos);
    if (end == pos + 1) {
        const std::uint8_t label = set.labels_data()[pos - node];
        if (label == kSubtree) return Scan::Matched;
        if (label == kBoundary)
            return b == kDot && set.is_leaf(DomainSet::child_in(node, pos)) ? Scan::Matched : Scan::Ended;
        if (label != b) return Scan::Ended;
        node = DomainSet::child_in(node, pos);
        pos = first_label_of(set, node);
        return Scan::Descended;
    }
    while (pos < end) {
        const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(kChunk, end - pos));
        const ChunkMasks m = chunk_masks(set.labels_data() + (pos - node), n, b, kBoundary, kSubtree);
        const unsigned descend = m.key & ~m.first & ~m.second;
        const unsigned stop = std::min(lowest(descend), lowest(m.second));
        if (b == kDot) {
            for (unsigned marks = m.first & ((1u << stop) - 1); marks != 0; marks &= marks - 1)
                if (set.is_leaf(DomainSet::child_in(node, pos + lowest(marks)))) return Scan::Matched;
        }
        if (stop < kChunk) {
            if ((m.second >> stop) & 1) return Scan::Matched;
            node = DomainSet::child_in(node, pos + stop);
            pos = first_label_of(set, node);
            return Scan::Descended;
        }
        pos += n;
    }
    return Scan::Ended;
}

bool lookup_srs(const DomainSet& set, ReversedKey key) {
    const auto labels = set.labels();
    const std::uint64_t bits = set.bit_length();
    std::uint64_t node = 0;
    std::uint64_t pos = 0;
    for (std::size_t ki = 0; ki < key.size(); ++ki) {
        const Scan scan = scan_srs_node(set, node, pos, key[ki]);
        if (scan == Scan::Matched) return true;
        if (scan != Scan::Descended) return false;
    }
    if (set.is_leaf(node)) return true;
    for (std::uint64_t p = first_label_of(set, node); p < bits && !set.bit(p); ++p) {
        const std::uint64_t li = p - node;
        if (li >= labels.size()) return false;
        if (labels[li] == kBoundary || labels[li] == kSubtree) return true;
    }
    return false;
}
