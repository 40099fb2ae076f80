#pragma once
// The Internet checksum (RFC 1071) of the packets the engine builds or rewrites: the IPv4
// header checksum and the TCP checksum over its pseudo header, computed whole or, for the NAT's
// change of addresses and ports, updated from the old checksum (RFC 1624), which costs the same
// for any packet size and gives the value a full computation gives. A packet that arrived with
// a wrong checksum keeps a wrong one, so damage done on the way is still detected.

#include <cstddef>
#include <cstdint>

#include "engine/tun/ipv4_packet.hpp"

namespace tessel::engine::tun {

// The one's complement sum of `bytes` as big-endian 16-bit words (an odd last byte is the high
// byte of a word) added to `sum`, not yet folded.
std::uint64_t ones_sum(PacketView bytes, std::uint64_t sum = 0);
// Folded to 16 bits and complemented: the value stored in a checksum field.
std::uint16_t finish_checksum(std::uint64_t sum);

// Recomputes bytes 10..11 over the first `h` bytes.
void set_ipv4_header_checksum(PacketSpan packet, std::size_t h);

// Recomputes the IPv4 header checksum and the TCP checksum of the first `length` bytes of
// `packet`, whose IPv4 header is `h` bytes long.
void fix_tcp_checksums(PacketSpan packet, std::size_t length, std::size_t h);

struct TcpEndpoints {
    std::uint32_t source = 0;  // host order
    std::uint16_t source_port = 0;
    std::uint32_t destination = 0;
    std::uint16_t destination_port = 0;
};

// Writes the four fields of an IPv4/TCP packet (header length `h`, at least 20 TCP bytes) and
// updates both checksums for the change.
void rewrite_tcp_endpoints(PacketSpan packet, std::size_t h, const TcpEndpoints& to);

}  // namespace tessel::engine::tun
