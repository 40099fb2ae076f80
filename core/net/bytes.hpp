#pragma once
// Bytes as every layer of the core passes them: owned, or viewed.

#include <cstdint>
#include <span>
#include <vector>

namespace tessel {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace tessel
