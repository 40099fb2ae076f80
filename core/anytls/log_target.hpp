#pragma once

namespace tessel::anytls {

// Log target of the AnyTLS client.
inline constexpr const char* kLog = "anytls";

}  // namespace tessel::anytls
