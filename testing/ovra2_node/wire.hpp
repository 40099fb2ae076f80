#pragma once
// The node's side of the ovra2 wire format: reading what a client sends (padding records, the
// client hello with its authentication record, the target hello, the X-Sync-Token, sealed
// datagrams) and building what the node answers (server hello, sealed replies). Pure functions
// over bytes; the I/O around them lives in session.cpp and datagram.cpp.

#include <array>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/aead.hpp"
#include "crypto/bytes.hpp"
#include "runtime/io_error.hpp"

namespace ovra2_node {

using tessel::Result;
using tessel::Status;
using Bytes = tessel::Bytes;
using ByteView = tessel::ByteView;
using Key32 = std::array<std::uint8_t, 32>;
using ClientId = std::array<std::uint8_t, 16>;

inline constexpr std::size_t record_header_size = 5;
inline constexpr std::uint8_t record_type_handshake = 0x16;
inline constexpr std::uint8_t record_type_data = 0x17;
inline constexpr std::size_t client_auth_size = 59;
inline constexpr std::size_t envelope_header_size = 20;
// A UDP-over-stream connection is a target hello to this name.
inline constexpr std::string_view uot_target_host = "sp.v2.udp-over-tcp.arpa";

struct RecordHeader {
    std::uint8_t type = 0;
    std::uint16_t length = 0;
};
// Five bytes: type 0x16 or 0x17, 03 03, body length.
Result<RecordHeader> parse_record_header(ByteView header);
// A data record whose body starts with "A2PD".
bool is_padding_body(ByteView body);

struct ClientHello {
    Bytes session_id;  // echoed in the server hello
    Bytes auth;        // content of the private extension: the authentication record
};
// The body of a 0x16 record shaped like a ClientHello.
Result<ClientHello> parse_client_hello(ByteView body);

// First 16 bytes of SHA-256 over the password bytes.
ClientId client_id_of(std::string_view password);

struct ClientAuth {
    std::uint16_t node_id = 0;
    ClientId client_id{};
    std::uint64_t unix_seconds = 0;
    std::array<std::uint8_t, 12> nonce{};
};

struct AuthPolicy {
    Key32 edge_psk{};
    std::uint16_t node_id = 0;
    std::vector<ClientId> clients;
    std::uint64_t max_skew_seconds = 300;
};

// Checks layout, MAC, node id, client id and clock skew, in that order.
Result<ClientAuth> verify_client_auth(ByteView auth, const AuthPolicy& policy, std::uint64_t now_seconds);

// Remembers the (time, nonce) pairs of accepted authentication records for the skew window, so
// a captured client hello cannot be played back.
class ReplayGuard {
  public:
    explicit ReplayGuard(std::uint64_t window_seconds) : window_(window_seconds) {}
    // False when the pair was seen within the window.
    bool first_use(const ClientAuth& auth, std::uint64_t now_seconds);

  private:
    using Entry = std::pair<std::uint64_t, std::array<std::uint8_t, 12>>;
    // Bounds memory under benchmark connection rates; the oldest entries go first.
    static constexpr std::size_t kMaxEntries = 1 << 18;
    std::uint64_t window_;
    std::mutex mutex_;
    std::set<Entry> seen_;  // ordered by time, so expiry trims from the front
};

// A whole record (header included) shaped like a TLS 1.3 ServerHello.
Bytes build_server_hello(ByteView session_id);

struct TargetHello {
    ClientId client_id{};
    std::string host;
    std::uint16_t port = 0;
    Bytes initial;
};
// The body of the 0x17 record that carries the target hello.
Result<TargetHello> parse_target_hello(ByteView body);

// "v1:<secs>:<32 hex nonce>:<64 hex HMAC of '<secs>:<nonce>'>" under the edge key.
Status verify_sync_token(std::string_view token, const Key32& edge_psk, std::uint64_t now_seconds,
                         std::uint64_t max_skew_seconds);

// Blank: "/api/sync"; otherwise a leading "/" is added when missing.
std::string ws_path_normalized(std::string_view configured);

struct UdpHello {
    ClientId client_id{};
    std::uint64_t session_id = 0;
    std::string host;
    std::uint16_t port = 0;
    Bytes payload;
};
// Envelope, node id, AEAD open and record checks of one client datagram.
Result<UdpHello> open_client_datagram(tessel::crypto::Aead& key, ByteView datagram, const AuthPolicy& policy);
// The sealed reply for a session, envelope included.
Result<Bytes> seal_reply_datagram(tessel::crypto::Aead& key, std::uint64_t session_id, ByteView payload);

std::uint64_t unix_now_seconds();

}  // namespace ovra2_node
