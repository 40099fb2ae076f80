#pragma once
// Log targets shared by the files of this directory.

namespace tessel::engine::tun {

inline constexpr const char* kTarget = "tessel";
inline constexpr const char* kNatLog = "ovra_engine::system_tcp";

}  // namespace tessel::engine::tun
