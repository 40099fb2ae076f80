/*
 * Sums 16-bit words into a 64-bit value and folds the carries only at the end, so partial sums can
 * be chained and extended freely. Whole computations zero the checksum field and sum the bytes;
 * the endpoint rewrite instead adds the difference of the changed words to the old checksum.
 */
#include "engine/tun/packet_checksum.hpp"

namespace tessel::engine::tun {

namespace {

// Adds the change of one 16-bit word: ~old + new (RFC 1624, eqn. 3).
void change_word(std::uint64_t& sum, std::uint16_t old_word, std::uint16_t new_word) {
    // ~ works on a promoted int, so the cast is needed to cut the result back to 16 bits: 0x1234
    // gives 0xEDCB.
    sum += static_cast<std::uint16_t>(~old_word);
    sum += new_word;
}

void change_be32(std::uint64_t& sum, const std::uint8_t* old_field, std::uint32_t new_value) {
    change_word(sum, read_be16(old_field), static_cast<std::uint16_t>(new_value >> 16));
    change_word(sum, read_be16(old_field + 2), static_cast<std::uint16_t>(new_value));
}

}  // namespace

std::uint64_t ones_sum(PacketView bytes, std::uint64_t sum) {
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= 2; p += 2, n -= 2)
        sum += read_be16(p);
    if (n == 1) sum += std::uint64_t{p[0]} << 8;
    return sum;
}

std::uint16_t finish_checksum(std::uint64_t sum) {
    // One fold can carry again: 0x1FFFF becomes 0x10000, then 1, and the result is 0xFFFE.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

void set_ipv4_header_checksum(PacketSpan packet, std::size_t h) {
    // The field counts as zero in its own sum, so the old value must go first.
    write_be16(packet.data() + kIpChecksum, 0);
    write_be16(packet.data() + kIpChecksum, finish_checksum(ones_sum(packet.first(h))));
}

void fix_tcp_checksums(PacketSpan packet, std::size_t length, std::size_t h) {
    set_ipv4_header_checksum(packet, h);
    std::uint8_t* tcp = packet.data() + h;
    write_be16(tcp + kTcpChecksum, 0);
    // The pseudo header: both addresses (bytes 12 to 19), the protocol and the TCP length, which
    // is 40 for a 60-byte packet with h = 20.
    std::uint64_t sum = ones_sum(packet.subspan(kIpSource, 8));
    sum += kProtoTcp;
    sum += length - h;
    sum = ones_sum(packet.subspan(h, length - h), sum);
    write_be16(tcp + kTcpChecksum, finish_checksum(sum));
}

void rewrite_tcp_endpoints(PacketSpan packet, std::size_t h, const TcpEndpoints& to) {
    std::uint8_t* ip = packet.data();
    std::uint8_t* tcp = ip + h;

    // The addresses are in both sums (the TCP one through its pseudo header), the ports only in
    // the TCP one.
    std::uint64_t addresses = 0;
    // The old addresses and ports are read from the packet here, so the new ones may be written
    // only after both sums are done.
    change_be32(addresses, ip + kIpSource, to.source);
    change_be32(addresses, ip + kIpDestination, to.destination);
    std::uint64_t ports = addresses;
    change_word(ports, read_be16(tcp), to.source_port);
    change_word(ports, read_be16(tcp + 2), to.destination_port);

    // Complementing a stored checksum gives back the folded sum it was made from, to which the
    // change is added.
    const std::uint16_t ip_sum = static_cast<std::uint16_t>(~read_be16(ip + kIpChecksum));
    const std::uint16_t tcp_sum = static_cast<std::uint16_t>(~read_be16(tcp + kTcpChecksum));
    write_be16(ip + kIpChecksum, finish_checksum(addresses + ip_sum));
    write_be16(tcp + kTcpChecksum, finish_checksum(ports + tcp_sum));

    write_be32(ip + kIpSource, to.source);
    write_be32(ip + kIpDestination, to.destination);
    write_be16(tcp, to.source_port);
    write_be16(tcp + 2, to.destination_port);
}

}  // namespace tessel::engine::tun
