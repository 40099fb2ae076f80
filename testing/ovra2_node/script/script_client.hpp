#pragma once
// A scripted ovra2 client for tests of the node, written from the wire description on its own
// (it shares nothing with the node's reader): the records a client sends, the datagrams of the
// native channel, and a blocking carrier with a deadline on every step, over plain TCP, TLS or
// WebSocket over TLS. It runs on the calling thread, so its sockets live in that thread's
// network namespace.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/aead.hpp"
#include "runtime/io_error.hpp"

namespace ovra2_script {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;
using ClientId = std::array<std::uint8_t, 16>;
using Random12 = std::array<std::uint8_t, 12>;

ClientId client_id(std::string_view password);
std::uint64_t unix_now();

// The 59-byte authentication record.
Bytes client_auth(const Key32& edge_psk, std::uint16_t node_id, const ClientId& id,
                  std::uint64_t unix_seconds, const Random12& random);
// The record shaped like a TLS ClientHello that carries it (157 bytes for 59).
Bytes client_hello_record(ByteView auth);
Bytes padding_record(std::size_t payload_len);
Bytes target_hello_record(const ClientId& id, std::string_view host, std::uint16_t port, ByteView initial);
std::string sync_token(const Key32& edge_psk, std::uint64_t unix_seconds);

// UDP over a stream: the request and one client packet (IPv4, IPv6 or a name).
Bytes uot_request(std::string_view host, std::uint16_t port);
Bytes uot_packet(std::string_view host, std::uint16_t port, ByteView payload);

// One sealed client datagram of the native channel, and the opening of a reply.
Bytes client_datagram(tessel::crypto::Aead& key, std::uint16_t node_id, const ClientId& id,
                      std::uint64_t session, std::string_view host, std::uint16_t port, ByteView payload);
struct Reply {
    std::uint64_t session = 0;
    Bytes payload;
};
std::optional<Reply> open_reply(tessel::crypto::Aead& key, ByteView datagram);

enum class Kind { Native, Tls, Wss };

struct CarrierOptions {
    Kind kind = Kind::Native;
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    std::string server_name;  // SNI and certificate name; the WebSocket Host
    std::string ca_file;      // trust anchors for TLS
    std::string ws_path = "/api/sync";
    std::optional<std::string> sync_token;  // X-Sync-Token; none: the header is left out
    std::string user_agent = "ovra2-script";
    std::chrono::milliseconds limit{5000};  // for every step
};

class ScriptCarrier {
  public:
    // Connects and sets the carrier up. A refused upgrade fails with "upgrade status <code>".
    static tessel::Result<ScriptCarrier> open(const CarrierOptions& options);

    ScriptCarrier(ScriptCarrier&&) noexcept;
    ScriptCarrier& operator=(ScriptCarrier&&) noexcept;
    ~ScriptCarrier();

    tessel::Status write(ByteView data);
    // Some bytes, or 0 at a clean end of the stream.
    tessel::Result<std::size_t> read_some(std::span<std::uint8_t> buf);
    // Fails with "early eof" (unexpected end of file) when the stream ends first.
    tessel::Result<Bytes> read_exact(std::size_t n);
    // Everything up to a clean end of the stream.
    tessel::Result<Bytes> read_to_end();
    // Plain TCP only: ends the sending direction.
    void shutdown_send();
    void set_limit(std::chrono::milliseconds limit);

  private:
    struct Impl;
    explicit ScriptCarrier(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The whole opening of a client: padding (TLS only, eight records as a client sends them),
// client hello, server hello. Gives the server hello record.
tessel::Result<Bytes> exchange_hellos(ScriptCarrier& carrier, Kind kind, ByteView client_hello);

}  // namespace ovra2_script
