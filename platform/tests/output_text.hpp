#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// A command's raw output, read as text.
inline std::string text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

}  // namespace platform
