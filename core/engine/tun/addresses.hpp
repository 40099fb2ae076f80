#pragma once
// The adapter's two addresses: the engine's own, where the SystemTCP listener is bound, and the
// peer's, from which every NATed connection reaches that listener and where DNS is answered.

#include "engine/ipv4.hpp"

namespace tessel::engine::tun {

inline const Ipv4 kTunAddress{0xAC130001u};   // 172.19.0.1
inline const Ipv4 kPeerAddress{0xAC130002u};  // 172.19.0.2

}  // namespace tessel::engine::tun
