/*
 * Turns a UDP flow's target into its two encoded forms once, then frames each datagram as
 * packet-form address, length and payload.
 */
#include "anytls/uot.hpp"

namespace tessel::anytls {

Result<UotTarget> uot_target_from(const net::Target& target) {
    auto addr = socks_addr_from_target(target);
    if (!addr) return fail(std::move(addr.error()));
    UotTarget out;
    out.request.reserve(1 + addr->size());
    out.request.push_back(0x00);
    // This copy has to come before the address is moved into packet_addr, which changes the type
    // byte in place.
    out.request.insert(out.request.end(), addr->begin(), addr->end());
    // The packet form numbers the same three kinds of address 0, 1 and 2.
    out.packet_addr = std::move(*addr);
    std::uint8_t& type = out.packet_addr[0];
    // Type 1 becomes 0, type 4 becomes 1 and the remaining type 3 becomes 2.
    type = type == 1 ? 0 : type == 4 ? 1 : 2;
    return out;
}

Status encode_uot_packet(ByteView packet_addr, ByteView payload, Bytes& buffer) {
    // Checked before the buffer is touched, since the length field has only two bytes.
    if (payload.size() > kMaxUotPayload)
        return fail(ErrorKind::InvalidInput, "UoT packet payload exceeds u16 wire limit");
    buffer.reserve(buffer.size() + packet_addr.size() + 2 + payload.size());
    buffer.insert(buffer.end(), packet_addr.begin(), packet_addr.end());
    // High byte first: a 300-byte payload is written as 0x01, 0x2C.
    buffer.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    buffer.push_back(static_cast<std::uint8_t>(payload.size()));
    buffer.insert(buffer.end(), payload.begin(), payload.end());
    return {};
}

}  // namespace tessel::anytls
