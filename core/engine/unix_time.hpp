#pragma once

#include <chrono>
#include <cstdint>

namespace tessel::engine {

// Wall-clock milliseconds since the Unix epoch; a clock set before 1970 reads as 0.
inline std::uint64_t unix_millis() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace tessel::engine
