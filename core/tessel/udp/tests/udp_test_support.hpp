#pragma once
// IPv4/UDP packets as the adapter delivers them, built field by field for the tests, and the
// Internet checksum computed here on its own rather than with the code under test.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/ipv4.hpp"

namespace tessel::udp::testing {

using Bytes = std::vector<std::uint8_t>;

struct UdpSpec {
    engine::Ipv4 src = engine::Ipv4({10, 0, 0, 2});
    std::uint16_t sport = 51000;
    engine::Ipv4 dst = engine::Ipv4({198, 51, 100, 7});
    std::uint16_t dport = 9000;
    Bytes payload = {1, 2, 3};
    std::size_t options = 0;  // bytes of IPv4 options, a multiple of 4
    std::uint16_t fragment = 0;
    int udp_length_delta = 0;  // added to the true UDP length
    int total_length_delta = 0;
    std::size_t trailing = 0;  // bytes after the datagram
};

inline Bytes udp_packet(const UdpSpec& s) {
    const std::size_t h = 20 + s.options;
    const std::size_t total = h + 8 + s.payload.size();
    Bytes p(total + s.trailing, 0xEE);
    std::fill(p.begin(), p.begin() + static_cast<long>(total), 0);
    p[0] = static_cast<std::uint8_t>(0x40 | (h / 4));
    const auto tl = static_cast<std::uint16_t>(static_cast<int>(total) + s.total_length_delta);
    p[2] = static_cast<std::uint8_t>(tl >> 8);
    p[3] = static_cast<std::uint8_t>(tl);
    p[6] = static_cast<std::uint8_t>(s.fragment >> 8);
    p[7] = static_cast<std::uint8_t>(s.fragment);
    p[8] = 64;
    p[9] = 17;
    const auto src = s.src.to_bytes();
    const auto dst = s.dst.to_bytes();
    std::copy(src.begin(), src.end(), p.begin() + 12);
    std::copy(dst.begin(), dst.end(), p.begin() + 16);
    p[h] = static_cast<std::uint8_t>(s.sport >> 8);
    p[h + 1] = static_cast<std::uint8_t>(s.sport);
    p[h + 2] = static_cast<std::uint8_t>(s.dport >> 8);
    p[h + 3] = static_cast<std::uint8_t>(s.dport);
    const auto ul = static_cast<std::uint16_t>(static_cast<int>(8 + s.payload.size()) + s.udp_length_delta);
    p[h + 4] = static_cast<std::uint8_t>(ul >> 8);
    p[h + 5] = static_cast<std::uint8_t>(ul);
    std::copy(s.payload.begin(), s.payload.end(), p.begin() + static_cast<long>(h + 8));
    return p;
}

// The one's complement sum of the bytes, folded; 0xFFFF over a span whose checksum is right.
inline std::uint16_t folded_sum(const std::uint8_t* data, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (n % 2) sum += static_cast<std::uint32_t>(data[n - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

inline std::uint16_t be16(const Bytes& p, std::size_t at) {
    return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

// The payload of an IPv4/UDP packet without options.
inline std::string payload_of(const Bytes& packet) {
    return std::string(packet.begin() + 28, packet.end());
}

}  // namespace tessel::udp::testing
