#pragma once
// The native UDP datagram channel: the datagram hello AU2 the client sends, the reply LU2 it
// receives, both sealed with AES-256-GCM inside an envelope shaped like a STUN Binding Request.
//
// Client to node: 00 01 | body length | 21 12 A4 42 | 12 random bytes | node_id | sealed AU2.
// Node to client: the same 20-byte header (only the cookie and length are checked) | sealed LU2.
// A sealed message is nonce (12) | ciphertext | tag (16), with no associated data.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ovra2/client_config.hpp"
#include "runtime/io_error.hpp"

namespace tessel::crypto {
class Aead;
}

namespace tessel::ovra2 {

inline constexpr std::size_t envelope_header_size = 20;
inline constexpr std::size_t sealed_overhead = 28;
inline constexpr std::size_t udp_reply_header_size = 15;

// The key of the datagram channel. It holds nothing but the key, so sealing and opening need
// no lock and one key may serve several tasks at once.
class AeadKey {
  public:
    // Exactly 32 bytes; any other length is a programming error and stops the process with
    // "AES-256-GCM key" (the lane always supplies 32 bytes).
    explicit AeadKey(std::span<const std::uint8_t> key);
    ~AeadKey();
    AeadKey(const AeadKey&) = default;
    AeadKey& operator=(const AeadKey&) = default;

    // A fresh random nonce, then ciphertext and tag: plaintext + 28 bytes. Fails "seal_random".
    Result<std::vector<std::uint8_t>> seal_random(std::span<const std::uint8_t> plaintext) const;
    // Fails (invalid data) when the message is shorter than 28 bytes or its tag does not
    // verify; the tag is compared in constant time.
    Result<std::vector<std::uint8_t>> open(std::span<const std::uint8_t> sealed) const;

  private:
    friend class DatagramSealer;
    std::array<std::uint8_t, 32> key_;
};

// A uniformly random 64-bit session id for one datagram flow.
std::uint64_t random_session_id();

struct UdpHelloRequest {
    std::uint16_t node_id = 0;
    ClientId client_id{};
    std::uint64_t session_id = 0;
    std::string_view host;
    std::uint16_t port = 0;
    std::span<const std::uint8_t> payload;
};

// The AU2 plaintext (37 + host + payload bytes), or nothing when the host or the payload is
// longer than 65535 bytes.
std::optional<std::vector<std::uint8_t>> build_udp_hello(const UdpHelloRequest& request);

// One complete outbound datagram. Fails (invalid input) with "udp packet too large" when AU2
// cannot be built and "stun too large" when the body passes 65535 bytes; invalid input means
// only these, so a sender tells a datagram too large to frame by the kind.
Result<std::vector<std::uint8_t>> seal_udp_datagram(const AeadKey& key, const UdpHelloRequest& request);

// The sending side of one flow: seal_udp_datagram with the key schedule made once and the
// buffers kept, so a busy flow neither sets up a cipher nor allocates per datagram. One owner
// uses it at a time.
class DatagramSealer {
  public:
    explicit DatagramSealer(const AeadKey& key);
    DatagramSealer(DatagramSealer&&) noexcept;
    DatagramSealer& operator=(DatagramSealer&&) noexcept;
    ~DatagramSealer();

    // The datagram into `out` (resized to it), with seal_udp_datagram's failures; `out` holds
    // nothing of use after one.
    Status seal(const UdpHelloRequest& request, std::vector<std::uint8_t>& out);

  private:
    std::unique_ptr<crypto::Aead> aead_;  // none when the cipher could not be set up
    std::vector<std::uint8_t> hello_;
    // Random bytes drawn ahead for the transaction ids and nonces (both go out in the clear):
    // one draw from the generator serves many datagrams.
    std::vector<std::uint8_t> random_;
    std::size_t random_at_ = 0;
};

// The body of a received datagram: it must have the 20-byte header with the magic cookie and
// at least the announced body length; bytes after the body are ignored.
std::optional<std::span<const std::uint8_t>> datagram_body(std::span<const std::uint8_t> datagram);

struct UdpReplyView {
    std::uint64_t session_id = 0;
    std::span<const std::uint8_t> payload;
};

// An LU2 plaintext: at least 15 bytes, tag and version 2, the announced payload present;
// bytes after the payload are ignored.
std::optional<UdpReplyView> parse_udp_reply(std::span<const std::uint8_t> plaintext);

struct UdpReply {
    std::vector<std::uint8_t> plaintext;
    std::uint64_t session_id = 0;
    std::size_t payload_offset = 0;
    std::size_t payload_size = 0;

    std::span<const std::uint8_t> payload() const {
        return std::span(plaintext).subspan(payload_offset, payload_size);
    }
};

// A received datagram through envelope, open and LU2 checks. Every failure is invalid data and
// means "drop and count": "bad ovra2 datagram envelope", "ovra2 aead open failed" or
// "bad ovra2 udp reply".
Result<UdpReply> open_udp_datagram(const AeadKey& key, std::span<const std::uint8_t> datagram);

}  // namespace tessel::ovra2
