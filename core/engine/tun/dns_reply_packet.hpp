#pragma once
// The IPv4/UDP packet that carries a DNS answer back to the application that asked: from the
// address and port the query went to, to the address and port it came from. Its IPv4 header
// is a fresh 20 bytes (the query's options are not repeated), TTL 64, no fragmentation fields,
// the query's TOS; the UDP checksum is 0 (none).

#include <cstddef>

#include "engine/tun/ipv4_packet.hpp"
#include "engine/tun/writer_channel.hpp"

namespace tessel::engine::tun {

// `query`: the whole query datagram (its total length), with an IPv4 header of `h` bytes and a
// UDP header after it. The reply is written into `out` (its old contents replaced); false, and
// `out` untouched, when the reply would not fit an IPv4 datagram.
bool build_dns_reply_packet(PacketView query, std::size_t h, PacketView message, Packet& out);

}  // namespace tessel::engine::tun
