#pragma once
// Log targets that several files of the engine share: one text per module, so that one
// filter entry reaches all of its files.

#include <string_view>

namespace tessel::engine {

inline constexpr std::string_view kDnsLog = "tessel::dns";
inline constexpr std::string_view kRouterLog = "tessel::router";

}  // namespace tessel::engine
