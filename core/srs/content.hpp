#pragma once
// What one rule-set file decodes to, and the bounds a decode works within.

#include <cstddef>
#include <optional>
#include <vector>

#include "srs/ip_range_set.hpp"
#include "srs/trie.hpp"

namespace tessel::srs {

// An MRS file holds either domains or ranges; an SRS file may hold both. Ranges are in file
// order, not yet normalised.
struct RuleSetContent {
    std::optional<DomainSet> domains;
    std::vector<IpRange> ranges;
};

// The formats set no limit; these keep a corrupt or hostile file from exhausting memory.
// Real lists are a few megabytes at most once decompressed.
struct LoadLimits {
    std::size_t max_file_bytes = std::size_t{32} << 20;
    std::size_t max_content_bytes = std::size_t{64} << 20;
};

}  // namespace tessel::srs
