#pragma once
// UDP over a stream as the node reads and writes it: after a target hello to the reserved name
// the client sends one request (0x00 and the destination), then packets of address, 16-bit
// length and payload in both directions. Readers take a buffer that may hold a partial item
// and say how much they consumed.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "ovra2_node/wire.hpp"

namespace ovra2_node {

struct UotAddress {
    std::string host;  // dotted IPv4, IPv6 text or a domain name
    std::uint16_t port = 0;
};

// The request after the target hello. Nothing when more bytes are needed.
Result<std::optional<UotAddress>> parse_uot_request(ByteView buf, std::size_t& consumed);

struct UotPacket {
    UotAddress address;
    ByteView payload;  // points into the buffer passed in
};
Result<std::optional<UotPacket>> parse_uot_packet(ByteView buf, std::size_t& consumed);

// Appends one packet from `from` (IPv4-mapped IPv6 addresses are written as IPv4).
void append_uot_packet(Bytes& out, const boost::asio::ip::address& from, std::uint16_t port,
                       ByteView payload);

}  // namespace ovra2_node
