#pragma once
// The node's command line: listeners with their carrier kinds, keys, accepted passwords, TLS
// files, the status port and the fault switches tests turn on.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovra2_node/wire.hpp"

namespace ovra2_node {

enum class CarrierKind : std::uint8_t { Native, Tls, Wss };

// "native", "carrier_tls", "honey_pot_wss".
std::string_view carrier_name(CarrierKind kind);

struct HostPort {
    std::string host;  // without brackets
    std::uint16_t port = 0;
};

struct ListenerOption {
    CarrierKind kind = CarrierKind::Native;
    HostPort at;
};

struct NodeOptions {
    std::vector<ListenerOption> listens;
    std::vector<HostPort> udp;
    Key32 edge_psk{};
    std::optional<Key32> aead_key;
    std::vector<std::string> passwords;  // the empty password when none is given
    std::uint16_t node_id = 0;
    std::string ws_path = "/api/sync";
    std::string cert_file;
    std::string key_file;
    std::optional<HostPort> status;
    unsigned threads = 4;
    std::uint64_t max_skew_seconds = 300;
    std::uint32_t delay_hello_ms = 0;
    bool reject_auth = false;
    bool close_after_hello = false;
    bool accept_nothing = false;
    // UDP on every lane (datagram channel and UDP over streams): answer each datagram with its
    // own payload instead of sending it on; drop every Nth datagram of a flow (0: none).
    bool udp_echo = false;
    std::uint32_t udp_drop_every = 0;
    // Datagram channel: replies leave from another port of the node; or the channel's port is
    // closed once bound, so clients get ICMP port unreachable.
    bool udp_wrong_source = false;
    bool udp_refuse = false;
    // UDP over streams: the node closes the stream after N client packets (0: never).
    std::uint32_t uot_close_after = 0;
    bool verbose = false;
    bool help = false;
};

// `args` without the program name. Errors are texts for the user.
Result<NodeOptions> parse_options(std::span<const std::string> args);
std::string usage_text();

// "host:port", "[v6]:port".
Result<HostPort> parse_host_port(std::string_view text);

AuthPolicy auth_policy(const NodeOptions& options);

}  // namespace ovra2_node
