#pragma once
// The MRS rule-set format: a zstd stream whose content is a header and either a domain trie
// (wildcard labels) or a list of IPv6-form address ranges.

#include <cstdint>
#include <span>

#include "runtime/io_error.hpp"
#include "srs/content.hpp"

namespace tessel::srs {

// `file` is the whole file, zstd frame magic first.
Result<RuleSetContent> read_mrs(std::span<const std::uint8_t> file, const LoadLimits& limits = {});

}  // namespace tessel::srs
