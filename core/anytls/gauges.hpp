#pragma once
// Process-wide gauges of the AnyTLS client, read by the statistics snapshot without locks.
// They may dip below 0 for a moment under races; the snapshot reports such a value as 0.

#include <atomic>
#include <cstdint>

namespace tessel::anytls {

// Live sessions (`anytlsSessions`) and open streams (`anytlsStreams`).
extern std::atomic<std::int64_t> ANYTLS_SESSIONS;
extern std::atomic<std::int64_t> ANYTLS_STREAMS;

}  // namespace tessel::anytls
