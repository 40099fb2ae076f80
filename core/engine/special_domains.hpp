#pragma once
// Names that TUN mode never routes: local and intranet names, home-router administration
// pages, domestic education networks, connectivity checks, a few domestic services that must
// resolve domestically, and the public time-server pool. Each class names the upstreams that are
// raced for it. Also the test of names that cannot exist on the internet.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dns_settings.hpp"

namespace tessel::engine {

struct DnsUpstream {
    enum class Kind : std::uint8_t {
        SystemDns,  // every server of the fallback DNS list at once
        Plain,      // one plain DNS server
        Doh,        // one DoH endpoint
    };
    Kind kind = Kind::SystemDns;
    std::string server;    // Plain, Doh: "a.b.c.d:port"
    std::string tls_name;  // Doh

    bool operator==(const DnsUpstream&) const = default;
};

// The class of the name (trailing dots cut, ASCII lower-cased; a suffix matches itself and
// its subdomains) and its upstreams, D1, D2 and the first DoH endpoint taken from `settings`;
// none for an ordinary name.
std::optional<std::vector<DnsUpstream>> special_upstreams_for(const DnsSettings& settings,
                                                              std::string_view name);

// False for names that cannot exist on the internet: no dot, or a label that is empty, longer
// than 63 bytes, begins or ends with '-', or holds anything but letters, digits and '-'.
bool is_global_domain_name(std::string_view name);

}  // namespace tessel::engine
