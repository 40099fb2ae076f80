/*
 * Builds the reply by swapping the query's addresses and ports into new IPv4 and UDP headers and
 * copying the DNS message after them.
 */
#include "engine/tun/dns_reply_packet.hpp"

#include "engine/tun/packet_checksum.hpp"

#include <algorithm>

namespace tessel::engine::tun {

bool build_dns_reply_packet(PacketView query, std::size_t h, PacketView message, Packet& out) {
    constexpr std::size_t kHeader = kIpv4MinHeader;
    const std::size_t total = kHeader + kUdpHeader + message.size();
    // The length field has 16 bits: after 20 + 8 header bytes, 65507 remain for the message.
    if (total > 0xFFFF) return false;
    out.assign(total, 0);
    std::uint8_t* ip = out.data();
    // Version 4 and a header of five 32-bit words, 20 bytes.
    ip[0] = 0x45;
    ip[1] = query[1];
    write_be16(ip + kIpTotalLength, static_cast<std::uint16_t>(total));
    ip[kIpTtl] = 64;
    ip[kIpProtocol] = kProtoUdp;
    std::copy_n(query.data() + kIpDestination, 4, ip + kIpSource);
    std::copy_n(query.data() + kIpSource, 4, ip + kIpDestination);
    // Comes after the header fields are set, because the checksum covers them.
    set_ipv4_header_checksum(out, kHeader);

    std::uint8_t* udp = ip + kHeader;
    // Uses h because the query's header may carry options.
    const std::uint8_t* asked = query.data() + h;
    std::copy_n(asked + 2, 2, udp);      // from the port the query went to
    std::copy_n(asked, 2, udp + 2);      // to the port it came from
    write_be16(udp + 4, static_cast<std::uint16_t>(kUdpHeader + message.size()));
    std::copy(message.begin(), message.end(), udp + kUdpHeader);
    return true;
}

}  // namespace tessel::engine::tun
