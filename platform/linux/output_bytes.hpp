#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace platform {

// A text as the raw bytes of a command's output.
inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

}  // namespace platform
