#pragma once
// The question every caller puts to the router, and the answer it gets.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace tessel::engine {

// How the destination was learned. The order is the numeric code.
enum class RouteSource : std::uint8_t {
    FakeIp,      // name taken from the fake-IP pool for a fake destination address
    Sniffed,     // name read from a TLS server name or an HTTP Host
    DnsCache,    // name found by a reverse lookup in the DNS answer cache
    RawIp,       // a bare address, no name
    DomainOnly,  // a name without an address: a DNS query, or a proxy request naming a host
};

enum class RouteAction : std::uint8_t { Direct = 0, Proxy = 1, Reject = 2 };

enum class RouteNetwork : std::uint8_t { Tcp, Udp };

std::string_view route_source_name(RouteSource source);
std::string_view route_action_name(RouteAction action);
std::string_view route_network_name(RouteNetwork network);

struct RouteQuery {
    std::optional<std::string> host;    // as the caller learned it; only for log lines
    std::optional<std::string> domain;  // normalize_domain(host); what domain rules read
    std::uint16_t port = 0;
    // DomainOnly queries carry 0.0.0.0, which no rule reads.
    boost::asio::ip::address address = boost::asio::ip::address_v4::any();
    RouteNetwork network = RouteNetwork::Tcp;
    RouteSource source = RouteSource::RawIp;
};

// The rule index is a position in the router's rule list; kFallbackRule means no rule decided.
inline constexpr std::uint64_t kFallbackRule = std::numeric_limits<std::uint64_t>::max();

struct RouteDecision {
    RouteAction action = RouteAction::Proxy;
    std::uint64_t rule = kFallbackRule;

    bool operator==(const RouteDecision&) const = default;
};

// The key form of a name: Unicode white space trimmed, every trailing dot removed, ASCII letters
// lower-cased. Possibly empty.
std::string normalize_domain(std::string_view name);

}  // namespace tessel::engine
