#pragma once
// The per-node parameters every ovra2 connection of a node shares. Built once when the node's
// dialer is built, then shared read-only by its pool and every open attempt.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/io_error.hpp"

namespace tessel::config {
struct Config;
}

namespace tessel::ovra2 {

using ClientId = std::array<std::uint8_t, 16>;
using EdgeKey = std::array<std::uint8_t, 32>;

enum class CarrierKind : std::uint8_t {
    Native = 0,       // plain TCP
    CarrierTls = 1,   // TLS over TCP
    HoneyPotWss = 2,  // WebSocket over TLS over TCP
};

// "native", "carrier_tls", "honey_pot_wss": the names used in log lines and reports.
std::string_view carrier_kind_name(CarrierKind kind);

// From `ovra_v2_transport`: trimmed and ASCII-lower-cased, "tls"/"cross"/"carrier_tls" and
// "wss"/"websocket"/"honey_pot_wss" pick the TLS and WebSocket carriers; anything else is native.
CarrierKind carrier_kind_from_transport(std::string_view transport);

struct Ovra2ClientConfig {
    std::string server;  // resolved address ":" server_port
    std::vector<std::string> entry_candidates;
    std::string carrier_sni;
    std::string ws_path;
    EdgeKey edge_psk{};
    ClientId client_id{};
    std::uint64_t pool_size = 16;
    std::uint16_t node_id = 0;
    bool insecure_skip_verify = false;
    CarrierKind carrier = CarrierKind::Native;

    bool operator==(const Ovra2ClientConfig&) const = default;
};

using SharedOvra2Config = std::shared_ptr<const Ovra2ClientConfig>;

// The first 16 bytes of SHA-256 over the password exactly as written.
ClientId derive_client_id(std::string_view password);

// The node's configuration from `Config`, the server address the dialing layer resolved and
// the entry candidates it collected for the server name (stored unchanged). Fails only with
// "bad ovra_v2_edge_psk: <decoder error>" (invalid input).
Result<Ovra2ClientConfig> build_ovra2_config(const config::Config& config, std::string_view resolved_server,
                                             std::vector<std::string> entry_candidates);

// The WebSocket upgrade path: trimmed, "/api/sync" when empty, a leading "/" added when missing.
std::string ws_path_or_default(std::string_view configured);

}  // namespace tessel::ovra2
