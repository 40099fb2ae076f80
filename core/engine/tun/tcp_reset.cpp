/*
 * Builds a bare 40-byte reset from a received segment by swapping its addresses and ports and
 * deriving the sequence fields from its flags. The checksums are computed last, because they cover
 * the finished fields.
 */
#include "engine/tun/tcp_reset.hpp"

#include <algorithm>

#include "engine/tun/packet_checksum.hpp"

namespace tessel::engine::tun {

namespace {

constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpRst = 0x04;
constexpr std::size_t kResetLength = kIpv4MinHeader + kTcpMinHeader;
constexpr std::uint8_t kResetTtl = 64;

}  // namespace

bool build_tcp_reset(PacketView datagram, std::size_t h, std::vector<std::uint8_t>& out) {
    const std::uint8_t* ip = datagram.data();
    const std::uint8_t* tcp = ip + h;
    const std::uint8_t flags = tcp[kTcpFlags];
    if (flags & kTcpRst) return false;

    // The upper four bits count 32-bit words: 0x80 gives 8 * 4 = 32 header bytes.
    const std::size_t data_offset = std::size_t{static_cast<std::uint8_t>(tcp[12] >> 4)} * 4;
    const std::size_t segment = datagram.size() - h;
    // A header length larger than the segment gives a payload of 0 instead of wrapping round.
    const std::size_t payload = segment > data_offset ? segment - data_offset : 0;

    // The zero fill also supplies the fields not written below, such as the window, and the
    // sequence number in the RST+ACK case.
    out.assign(kResetLength, 0);
    std::uint8_t* rip = out.data();
    rip[0] = 0x45;
    write_be16(rip + kIpTotalLength, static_cast<std::uint16_t>(kResetLength));
    rip[kIpTtl] = kResetTtl;
    rip[kIpProtocol] = kProtoTcp;
    std::copy_n(ip + kIpDestination, 4, rip + kIpSource);
    std::copy_n(ip + kIpSource, 4, rip + kIpDestination);

    std::uint8_t* rtcp = rip + kIpv4MinHeader;
    std::copy_n(tcp + 2, 2, rtcp);      // source port: the segment's destination port
    std::copy_n(tcp, 2, rtcp + 2);      // destination port: the segment's source port
    rtcp[12] = 0x50;                    // no options
    if (flags & kTcpAck) {
        std::copy_n(tcp + 8, 4, rtcp + 4);  // our sequence: what the segment acknowledged
        rtcp[kTcpFlags] = kTcpRst;
    } else {
        // SYN and FIN each take one sequence number: sequence 1000 with 10 bytes and a FIN is
        // acknowledged as 1011. The unsigned sum wraps at 32 bits, as sequence numbers do.
        const std::uint32_t occupied = static_cast<std::uint32_t>(payload) + ((flags & kTcpSyn) ? 1 : 0) +
                                       ((flags & kTcpFin) ? 1 : 0);
        write_be32(rtcp + 8, read_be32(tcp + 4) + occupied);
        rtcp[kTcpFlags] = kTcpRst | kTcpAck;
    }
    fix_tcp_checksums(out, out.size(), kIpv4MinHeader);
    return true;
}

}  // namespace tessel::engine::tun
