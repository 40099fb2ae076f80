#pragma once
// The text key of a node: its kind, number, address, names and a hash of its secrets, the same
// whether it is built from the node's Config or from a URL-test record of that node.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tessel {

namespace config {
struct Config;
}

// SipHash-1-3 with an all-zero key: not a secret hash, only a stable one.
std::uint64_t siphash13_zero_key(std::span<const std::uint8_t> bytes);

// SipHash-1-3 (zero key) over each text's bytes followed by one 0xFF byte, in list order.
std::uint64_t node_fingerprint(std::span<const std::string_view> texts);

// kind|node_id|server|server_port|sni|morph_sni_root|morph_api_path|fingerprint, the
// fingerprint over password, psk, ovra_v2_edge_psk and morph_static_pub.
std::string config_node_key(const config::Config& config);

// The key from its parts, as both builders join them.
std::string join_node_key(std::string_view kind, std::uint64_t node_id, std::string_view server,
                          std::uint16_t port, std::string_view sni, std::string_view sni_root,
                          std::string_view api_path, std::uint64_t fingerprint);

}  // namespace tessel
