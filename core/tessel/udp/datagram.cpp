/*
 * Reads IPv4/UDP packets by checking each length before using the bytes it covers, and builds the
 * ICMP refusal for a packet that is turned away. Parsing copies the addresses and ports but leaves
 * the payload as a view, so the packet must outlive the result.
 */
#include "tessel/udp/datagram.hpp"

#include <algorithm>

#include "engine/tun/packet_checksum.hpp"

namespace tessel::udp {

namespace tun = engine::tun;

std::optional<UdpDatagram> parse_udp_datagram(tun::PacketView packet, DatagramError* error) {
    auto malformed = [&]() -> std::optional<UdpDatagram> {
        if (error) *error = DatagramError::Malformed;
        return std::nullopt;
    };
    if (packet.size() < tun::kIpv4MinHeader || (packet[0] >> 4) != 4) return malformed();
    // The low four bits count 32-bit words: 0x45 gives 20 bytes, 0x4F gives 60.
    const std::size_t h = std::size_t{packet[0] & 0x0Fu} * 4;
    if (h < tun::kIpv4MinHeader || packet[tun::kIpProtocol] != tun::kProtoUdp) return malformed();
    // The mask covers the more-fragments bit and the 13-bit offset, but leaves out don't-fragment
    // (0x4000), so packets with that flag pass.
    if ((tun::read_be16(packet.data() + tun::kIpFragment) & 0x3FFF) != 0) {
        if (error) *error = DatagramError::Fragment;
        return std::nullopt;
    }
    const std::size_t total = tun::read_be16(packet.data() + tun::kIpTotalLength);
    if (total > packet.size() || total < h + tun::kUdpHeader) return malformed();
    const std::uint8_t* udp = packet.data() + h;
    const std::size_t udp_length = tun::read_be16(udp + 4);
    // With a total of 60 and a 20-byte header, lengths 8 to 40 pass; 40 yields 32 payload bytes.
    if (udp_length < tun::kUdpHeader || udp_length > total - h) return malformed();
    UdpDatagram d;
    d.key.src_ip = engine::Ipv4(tun::read_be32(packet.data() + tun::kIpSource));
    d.key.dst_ip = engine::Ipv4(tun::read_be32(packet.data() + tun::kIpDestination));
    d.key.src_port = tun::read_be16(udp);
    d.key.dst_port = tun::read_be16(udp + 2);
    d.header_length = h;
    d.payload = packet.subspan(h + tun::kUdpHeader, udp_length - tun::kUdpHeader);
    return d;
}

std::optional<tun::Packet> build_icmp_port_unreachable(tun::PacketView packet, std::size_t length,
                                                       std::size_t h) {
    length = std::min(length, packet.size());
    if (h < tun::kIpv4MinHeader || length < h + 8 || packet.empty() || (packet[0] >> 4) != 4)
        return std::nullopt;
    // 20 bytes of new IPv4 header, 8 of ICMP and the quoted h + 8: 56 for a 20-byte header.
    const std::size_t total = h + 36;
    tun::Packet p(total, 0);
    p[0] = 0x45;
    tun::write_be16(&p[tun::kIpTotalLength], static_cast<std::uint16_t>(total));
    tun::write_be16(&p[tun::kIpFragment], 0x4000);
    p[tun::kIpTtl] = 64;
    p[tun::kIpProtocol] = 1;
    std::copy_n(packet.data() + tun::kIpDestination, 4, &p[tun::kIpSource]);
    std::copy_n(packet.data() + tun::kIpSource, 4, &p[tun::kIpDestination]);
    // Type 3, code 3: destination unreachable, port unreachable.
    p[20] = 3;
    p[21] = 3;
    std::copy_n(packet.data(), h + 8, &p[28]);
    const auto icmp = tun::PacketView(p).subspan(20);
    // Summed only after the quote is copied, and while the checksum field still holds the zeros
    // from construction, as the algorithm requires.
    tun::write_be16(&p[22], tun::finish_checksum(tun::ones_sum(icmp)));
    tun::set_ipv4_header_checksum(p, tun::kIpv4MinHeader);
    return p;
}

}  // namespace tessel::udp
