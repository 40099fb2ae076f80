#pragma once
// The SRS rule-set format: "SRS", a version byte, then a zlib stream holding a list of rules.
// Only the domain trie (marker labels) and the IPv4 pairs of the top-level default rules are
// kept; every other item is skipped by its shape.

#include <cstdint>
#include <span>

#include "runtime/io_error.hpp"
#include "srs/content.hpp"

namespace tessel::srs {

// `file` is the whole file, magic first.
Result<RuleSetContent> read_srs(std::span<const std::uint8_t> file, const LoadLimits& limits = {});

}  // namespace tessel::srs
