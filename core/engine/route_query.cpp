/*
 * Supplies the fixed texts for the routing enums and the key form of domain names. The enum
 * switches have no default label, so a compiler can warn about an unnamed enumerator; the "?"
 * after them serves values outside the enum.
 */
#include "engine/route_query.hpp"

#include "engine/unicode_text.hpp"

namespace tessel::engine {

std::string_view route_source_name(RouteSource source) {
    switch (source) {
        case RouteSource::FakeIp:
            return "FakeIp";
        case RouteSource::Sniffed:
            return "Sniffed";
        case RouteSource::DnsCache:
            return "DnsCache";
        case RouteSource::RawIp:
            return "RawIp";
        case RouteSource::DomainOnly:
            return "DomainOnly";
    }
    return "?";
}

std::string_view route_action_name(RouteAction action) {
    switch (action) {
        case RouteAction::Direct:
            return "Direct";
        case RouteAction::Proxy:
            return "Proxy";
        case RouteAction::Reject:
            return "Reject";
    }
    return "?";
}

std::string_view route_network_name(RouteNetwork network) {
    return network == RouteNetwork::Udp ? "udp" : "tcp";
}

// White space goes first, since it would hide the trailing dots: " Example.COM.. " gives
// "example.com", and "..." gives an empty string.
std::string normalize_domain(std::string_view name) {
    std::string_view t = trim_unicode_space(name);
    while (!t.empty() && t.back() == '.')
        t.remove_suffix(1);
    return ascii_lower(t);
}

}  // namespace tessel::engine
