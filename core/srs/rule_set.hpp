#pragma once
// Reading a rule-set file of either format; the format is recognised from its first bytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "runtime/io_error.hpp"
#include "srs/content.hpp"

namespace tessel::srs {

// Reads the whole file and decodes it. Keeps no state between calls; the caller adds the path
// to an error text.
Result<RuleSetContent> load_rule_set(const std::string& path, const LoadLimits& limits = {});

// How load_rule_set reads a file (at most `max_bytes`). A process that reads on behalf of a less
// trusted caller installs its own; an empty one brings back the plain read.
using RuleSetReader = std::function<Result<std::vector<std::uint8_t>>(const std::string& path, std::size_t max_bytes)>;
void set_rule_set_reader(RuleSetReader reader);

// The same for a file already in memory.
Result<RuleSetContent> decode_rule_set(std::span<const std::uint8_t> file, const LoadLimits& limits = {});

}  // namespace tessel::srs
