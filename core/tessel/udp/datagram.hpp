#pragma once
// The UDP packets the forwarder takes from the adapter, read once at the edge: the flow key and
// the payload as the UDP header bounds it; and the ICMP port-unreachable answer to a packet the
// forwarder refuses.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/tun/ipv4_packet.hpp"
#include "engine/tun/nat_table.hpp"
#include "engine/tun/writer_channel.hpp"

namespace tessel::udp {

struct UdpDatagram {
    engine::tun::FlowKey key;
    std::size_t header_length = 0;          // of the IPv4 header
    std::span<const std::uint8_t> payload;  // a view into the packet
};

enum class DatagramError {
    Malformed,  // not a well-formed IPv4/UDP packet
    Fragment,   // one piece of a fragmented datagram: its UDP header, if any, covers more
};

// The payload is the UDP length field's bytes (8 and up) after the header, bounded by the IPv4
// total length, which in turn lies within what was delivered; bytes beyond belong to neither.
std::optional<UdpDatagram> parse_udp_datagram(engine::tun::PacketView packet, DatagramError* error = nullptr);

// H + 36 bytes (H: the refused packet's header length) from the refused packet's destination to
// its source, carrying its IPv4 and UDP headers; nothing unless the packet is IPv4 with a header
// of at least 20 bytes and at least H + 8 bytes in all.
std::optional<engine::tun::Packet> build_icmp_port_unreachable(engine::tun::PacketView packet,
                                                               std::size_t length, std::size_t header_length);

}  // namespace tessel::udp
