#pragma once
// Where the resolver's built-in upstreams point: the domestic public resolvers and the DNS-over-
// HTTPS bootstrap endpoints. They keep their production values unless the environment
// overrides them at start-up (BRENLOW_DOMESTIC_DNS, BRENLOW_DOH_ENDPOINTS), which is how tests
// point them at local peers.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::engine {

struct DohEndpoint {
    std::string address;   // "a.b.c.d:port"
    std::string tls_name;  // certificate name, server name of the handshake and Host header
    bool operator==(const DohEndpoint&) const = default;
};

struct DnsSettings {
    // D1 to D4 as server texts ("a.b.c.d:53"), in their fixed order; D1 is the default primary.
    std::vector<std::string> domestic_resolvers;
    // In table order; the first one serves D1's address.
    std::vector<DohEndpoint> doh_endpoints;

    static DnsSettings builtin();
    // The built-in values with the environment's overrides applied; an override that cannot
    // be read is ignored with a warning.
    static DnsSettings from_environment();

    // D1, the primary while no configuration names one.
    std::string default_primary() const;
};

// The process's settings, read from the environment once.
const DnsSettings& dns_settings();

// "a.b.c.d[:port]" texts separated by commas, 1 to 4 of them; ":53" is added where no port is
// given.
std::expected<std::vector<std::string>, std::string> parse_domestic_dns_override(std::string_view text);
// "a.b.c.d:port#tls-name" texts separated by commas, 1 or 2 of them.
std::expected<std::vector<DohEndpoint>, std::string> parse_doh_endpoints_override(std::string_view text);

// A server text as the resolver uses it: white space trimmed, ":53" added when it has no colon;
// empty when nothing is left.
std::string normalize_dns_server(std::string_view text);

}  // namespace tessel::engine
