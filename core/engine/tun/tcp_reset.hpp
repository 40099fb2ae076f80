#pragma once
// The reset the pump answers a TCP segment with when the segment belongs to no flow it knows: a
// connection that outlived its NAT entry (an engine restart, a mode switch, the idle sweep)
// learns at once that it is gone instead of waiting for its own time-outs.

#include <cstddef>
#include <vector>

#include "engine/tun/ipv4_packet.hpp"

namespace tessel::engine::tun {

// Fills `out` with the RST answering the TCP segment `datagram` (IPv4 header of `h` bytes, at
// least 20 TCP bytes), as a closed port answers: from the segment's destination to its source;
// with the segment's acknowledgment as sequence number when it carries one, else as RST+ACK
// acknowledging everything the segment occupied. False, and `out` untouched, for a segment that
// is itself a reset, which is never answered.
bool build_tcp_reset(PacketView datagram, std::size_t h, std::vector<std::uint8_t>& out);

}  // namespace tessel::engine::tun
