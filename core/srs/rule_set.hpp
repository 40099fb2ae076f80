#pragma once
// Reading a rule-set file of either format; the format is recognised from its first bytes.

#include <cstdint>
#include <span>
#include <string>

#include "runtime/io_error.hpp"
#include "srs/content.hpp"

namespace tessel::srs {

// Reads the whole file and decodes it. Keeps no state between calls; the caller adds the path
// to an error text.
Result<RuleSetContent> load_rule_set(const std::string& path, const LoadLimits& limits = {});

// The same for a file already in memory.
Result<RuleSetContent> decode_rule_set(std::span<const std::uint8_t> file, const LoadLimits& limits = {});

}  // namespace tessel::srs
