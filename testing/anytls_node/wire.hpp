#pragma once
// The node's reading of the AnyTLS byte stream: the client's preface, frames, the target of a
// stream's first data frame, and the datagram packets of a UDP-over-stream stream.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace anytls_node {

using Bytes = std::vector<std::uint8_t>;

enum Command : std::uint8_t {
    kWaste = 0,
    kSyn = 1,
    kPush = 2,
    kFin = 3,
    kSettings = 4,
    kAlert = 5,
    kHeartRequest = 8,
    kHeartReply = 9,
    kHalfClose = 12,
};

inline constexpr std::size_t kHeader = 7;
inline constexpr std::size_t kMaxPayload = 65535;
inline constexpr std::size_t kDigestSize = 32;

// Appends one frame (the payload is cut by the caller to at most 65535 bytes).
void put_frame(Bytes& out, std::uint8_t command, std::uint32_t stream, std::span<const std::uint8_t> payload);

// A destination as the client names it: an address literal or a host name, and a port.
struct Destination {
    std::string host;
    std::uint16_t port = 0;
    bool is_name = false;
    std::string text() const;
};

// The address of a stream's first data frame (types 1, 3, 4); the bytes it used go to `used`.
std::optional<Destination> read_destination(std::span<const std::uint8_t> in, std::size_t& used);
// The address of a datagram packet (types 0 IPv4, 1 IPv6, 2 name).
std::optional<Destination> read_packet_address(std::span<const std::uint8_t> in, std::size_t& used);
// A reply packet's address (IPv4 or IPv6 literal host).
void put_packet_address(Bytes& out, const std::string& ip, std::uint16_t port);

inline constexpr const char* kDatagramHost = "sp.v2.udp-over-tcp.arpa";

}  // namespace anytls_node
