#pragma once
// Reading and writing the fields of the IPv4, TCP and UDP headers that the packet side uses,
// in place, big-endian; and the one check every packet from the adapter passes before the pump
// looks at its protocol.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tessel::engine::tun {

using PacketView = std::span<const std::uint8_t>;
using PacketSpan = std::span<std::uint8_t>;

inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;
inline constexpr std::size_t kIpv4MinHeader = 20;
inline constexpr std::size_t kUdpHeader = 8;
inline constexpr std::size_t kTcpMinHeader = 20;

inline std::uint16_t read_be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t read_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline void write_be16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void write_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Field offsets within the IPv4 header.
inline constexpr std::size_t kIpTotalLength = 2;
inline constexpr std::size_t kIpFragment = 6;
inline constexpr std::size_t kIpTtl = 8;
inline constexpr std::size_t kIpProtocol = 9;
inline constexpr std::size_t kIpChecksum = 10;
inline constexpr std::size_t kIpSource = 12;
inline constexpr std::size_t kIpDestination = 16;
// Within the TCP header.
inline constexpr std::size_t kTcpFlags = 13;
inline constexpr std::size_t kTcpChecksum = 16;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpAck = 0x10;

struct Ipv4Header {
    std::size_t header_length = 0;  // h: bytes of the IPv4 header, options included
    std::size_t total_length = 0;   // the datagram's bytes; anything the adapter gave beyond is not part of it
    std::uint8_t protocol = 0;
    std::uint32_t source = 0;  // host order
    std::uint32_t destination = 0;
};

// The header of a whole, unfragmented IPv4 datagram; none for anything else: not IPv4, a header
// shorter than 20 bytes or longer than what was delivered, a total length that is shorter than
// the header or longer than what was delivered, or a fragment (more-fragments set or an offset),
// which the pump cannot rewrite or forward on its own.
inline std::optional<Ipv4Header> read_ipv4_header(PacketView packet) {
    if (packet.empty() || (packet[0] >> 4) != 4) return std::nullopt;
    const std::size_t h = std::size_t{packet[0] & 0x0Fu} * 4;
    if (h < kIpv4MinHeader || h > packet.size()) return std::nullopt;
    const std::size_t total = read_be16(packet.data() + kIpTotalLength);
    if (total < h || total > packet.size()) return std::nullopt;
    if ((read_be16(packet.data() + kIpFragment) & 0x3FFF) != 0) return std::nullopt;
    return Ipv4Header{h, total, packet[kIpProtocol], read_be32(packet.data() + kIpSource),
                      read_be32(packet.data() + kIpDestination)};
}

}  // namespace tessel::engine::tun
