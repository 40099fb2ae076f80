#pragma once

#include <cstddef>

namespace tessel::udp {

// Log target of the per-flow relays (direct, native and UoT lanes).
inline constexpr const char* kRelayLog = "ovra_engine::udp_forwarder::udp_relay_impl";

// Room for the largest UDP datagram.
inline constexpr std::size_t kReceiveBuffer = 65535;

}  // namespace tessel::udp
