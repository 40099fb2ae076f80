#pragma once
// tessel's configuration record and its two readers: from configuration text and from a JSON
// value already parsed by the control API. Both are strict: no type is converted, null is
// refused, unknown keys are skipped, an absent key takes its default except `server_port`.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "config/rule_def.hpp"

namespace tessel::config {

struct Config {
    std::string mode;
    std::uint16_t proxy_port = 7890;
    std::uint16_t socks_port = 7891;
    std::int32_t tun_fd = 0;
    std::uint16_t tun_mtu = 1350;
    std::string type;
    std::string server;
    std::uint16_t server_port = 0;
    std::string server_ip;
    std::string psk;
    std::string aead_key;
    std::uint32_t auth_id = 0;
    std::uint16_t node_id = 0;
    std::string sni;
    std::uint16_t udp_port = 0;
    bool iplc_mode = false;
    std::string udp_lane_mode;
    std::string resume_ticket;
    std::uint32_t resume_ttl_sec = 0;
    std::string morph_static_pub;
    std::string morph_api_path;
    std::string morph_sni_root;
    std::string password;
    std::uint32_t anytls_pool_size = 0;
    std::vector<EntryCandidate> anytls_entry_candidates;
    std::string ovra_v2_edge_psk;
    std::string ovra_v2_aead_key;
    std::string ovra_v2_transport;
    std::string ovra_v2_carrier_sni;
    std::string ovra_v2_ws_path;
    bool ovra_v2_carrier_insecure_skip_verify = false;
    bool ovra_v2_speed_observation = false;
    std::string routing_mode;
    std::string geosite_srs_path;
    std::string geoip_srs_path;
    std::string fakeip_state_path;
    std::string domestic_dns;
    std::vector<std::string> system_dns_fallback;
    std::vector<RuleDef> extra_rules;
    std::vector<RuleDef> subscription_rules;

    bool operator==(const Config&) const = default;
};

// The whole configuration file: one object (keyed form) or one array (positional form, in
// field order). Errors end with " at line L column C".
std::expected<Config, std::string> read_config_text(std::string_view text);

// A configuration carried in a control command. Same rules and texts, without positions.
std::expected<Config, std::string> read_config_value(boost::json::value value);
// The name the control API uses for read_config_value.
std::expected<Config, std::string> visit_config(boost::json::value value);

// Every key in field order; list records as objects, a RuleDef's absent network and port left out.
boost::json::object config_to_json(const Config& config);

// "ovra_v2", "morph" and "anytls" name themselves; any other node type is "ovra".
std::string_view normalize_node_kind(std::string_view type);
// "proxy" when `mode` is exactly "proxy", otherwise "tun".
std::string_view effective_mode(const Config& config);

}  // namespace tessel::config
