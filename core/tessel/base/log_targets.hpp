#pragma once
// Log targets shared by the files of this directory.

#include <string_view>

namespace tessel {

inline constexpr const char* kTarget = "tessel";
inline constexpr std::string_view kProxyLog = "tessel::proxy";

}  // namespace tessel
