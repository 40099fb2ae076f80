#pragma once
// UDP datagrams of one flow carried over one stream: the reserved destination such a stream is
// opened to, the request that starts it and the packet that carries each datagram.

#include "anytls/protocol.hpp"
#include "net/target.hpp"

namespace tessel::anytls {

// The destination a UDP-over-stream stream is opened to; never resolved.
inline net::Target uot_stream_target() {
    return net::Target::named("sp.v2.udp-over-tcp.arpa", 0);
}
inline constexpr std::size_t kMaxUotPayload = 65535;

// Both encodings of a flow's destination, port included: the request form (types 1, 4, 3)
// after a zero byte, and the packet form (types 0, 1, 2) that every packet repeats.
struct UotTarget {
    Bytes request;
    Bytes packet_addr;
};

// Both forms of the target, its address read as the stream request reads it
// (socks_addr_from_target), so the two never name different hosts; its errors are that one's.
Result<UotTarget> uot_target_from(const net::Target& target);

// Appends address, payload length (2 bytes) and payload; a payload above 65535 bytes fails with
// "UoT packet payload exceeds u16 wire limit" and leaves the buffer as it was.
Status encode_uot_packet(ByteView packet_addr, ByteView payload, Bytes& buffer);

}  // namespace tessel::anytls
