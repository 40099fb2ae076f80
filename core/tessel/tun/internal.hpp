#pragma once
// Helpers shared by the connection side's source files.

#include <chrono>

namespace tessel::tun {

inline constexpr const char* kSystemTcpLog = "ovra_engine::system_tcp";

inline long long ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace tessel::tun
