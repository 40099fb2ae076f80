#pragma once
// The records an ovra2 client writes on a stream connection, and the bits of the node's
// replies it reads. All integers are big-endian; each record is built into a buffer of exactly
// its size so its caller writes it in one piece.
//
// On the wire, in order: padding records (TLS carrier only), the client authentication AC2
// inside a record shaped like a TLS 1.2 ClientHello, the node's server hello (read, not
// interpreted), then one target hello AT2 in a record shaped like TLS application data.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/bytes.hpp"
#include "ovra2/client_config.hpp"
#include "runtime/io_error.hpp"

namespace tessel::ovra2 {

inline constexpr std::uint8_t record_type_handshake = 0x16;
inline constexpr std::uint8_t record_type_application = 0x17;
inline constexpr std::size_t record_header_size = 5;
inline constexpr std::size_t client_auth_size = 59;
inline constexpr std::size_t min_padding_payload = 4;

// Whole seconds since 1970-01-01 UTC by the wall clock; 0 for a clock set before 1970.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point now);

struct ClientAuthFields {
    std::uint16_t node_id = 0;
    ClientId client_id{};
    std::uint64_t unix_seconds = 0;
    std::array<std::uint8_t, 12> random{};
};

// AC2: tag, version, the fields, and the first 16 bytes of HMAC-SHA256 under the edge key over
// everything before it.
std::array<std::uint8_t, client_auth_size> build_client_auth(const ClientAuthFields& fields,
                                                             const EdgeKey& edge_psk);

// The ClientHello-shaped record around an AC2 (157 bytes for the 59-byte AC2), with fresh
// random and session-id bytes. "record too large" (invalid input) when the handshake message
// would not fit a record.
Result<Bytes> wrap_client_hello(std::span<const std::uint8_t> client_auth);

// A padding record "A2PD" of payload length L (min_padding_payload..65535): L + 5 bytes, the
// payload after the tag random. A shorter L is a programming error.
Bytes build_padding_record(std::uint16_t payload_length);

// The body length a record header announces (the server hello is read by it).
std::uint16_t record_body_length(std::span<const std::uint8_t, record_header_size> header);

struct TargetHelloRequest {
    std::string_view host;
    std::uint16_t port = 0;
    std::span<const std::uint8_t> initial_data;
    ClientId client_id{};
};

// The AT2 plaintext, or nothing when the host or the initial data is longer than 65535 bytes.
std::optional<Bytes> build_target_hello(const TargetHelloRequest& request);

// AT2 framed in one application-data record, ready to be written whole. Fails (invalid input)
// with "target hello too large" when AT2 cannot be built and "record too large" when it is
// longer than a record can carry.
Result<Bytes> frame_target_hello(const TargetHelloRequest& request);

// The X-Sync-Token header value: "v1:<seconds>:<32 hex nonce>:<64 hex HMAC>", the HMAC under the
// edge key over "<seconds>:<nonce>". Reads the clock and draws the nonce.
Result<std::string> sync_token(const EdgeKey& edge_psk);
// The same for a given clock reading and nonce; "time before epoch: <difference>" (kind other)
// for a clock before 1970.
Result<std::string> sync_token_at(const EdgeKey& edge_psk, std::chrono::system_clock::time_point now,
                                  const std::array<std::uint8_t, 16>& nonce);

}  // namespace tessel::ovra2
