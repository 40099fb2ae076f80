#pragma once
// One compiled routing rule and how it answers a route query.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/route_query.hpp"

namespace tessel::engine {

// The order is the numeric code; the names are those of the route log lines.
enum class RuleKind : std::uint8_t {
    PrivateIp,
    DomainSuffix,
    DomainKeyword,
    DomainExact,
    Ipv4Cidr,
    GeositeCn,
    GeoipCn,
    Conditional,
    Match,
};

std::string_view rule_kind_name(RuleKind kind);

enum class RuleNetwork : std::uint8_t { Any, Tcp, Udp };

// The geosite and geoip sets as the rules see them: yes or no, false while a set is absent.
class GeoLookup {
  public:
    virtual ~GeoLookup() = default;
    virtual bool geosite_contains(std::string_view domain) const = 0;
    virtual bool geoip_contains(std::uint32_t address) const = 0;
    virtual bool geoip_loaded() const = 0;
};

// No sets at all: every geosite and geoip rule misses.
std::shared_ptr<const GeoLookup> no_geo_sets();

struct Rule {
    RuleKind kind = RuleKind::Match;
    RouteAction action = RouteAction::Proxy;  // PrivateIp: always Direct; unused by Conditional
    std::string text;                         // suffix, keyword or name, in key form
    std::uint32_t network = 0;                // Ipv4Cidr, already masked
    std::uint32_t mask = 0;
    RuleNetwork on_network = RuleNetwork::Any;  // Conditional
    std::optional<std::uint16_t> on_port;       // Conditional
    std::unique_ptr<Rule> inner;                // Conditional

    static Rule private_ip();
    static Rule domain_suffix(RouteAction action, std::string suffix);
    static Rule domain_keyword(RouteAction action, std::string keyword);
    static Rule domain_exact(RouteAction action, std::string name);
    static Rule ipv4_cidr(RouteAction action, std::uint32_t network, std::uint32_t mask);
    static Rule geosite_cn(RouteAction action);
    static Rule geoip_cn(RouteAction action);
    static Rule match(RouteAction action);
    static Rule conditional(RuleNetwork network, std::optional<std::uint16_t> port, Rule inner);

    Rule() = default;
    Rule(const Rule& other);  // deep: a Conditional's inner rule is copied too
    Rule& operator=(const Rule& other);
    Rule(Rule&&) noexcept = default;
    Rule& operator=(Rule&&) noexcept = default;
    bool operator==(const Rule& other) const;

    // Rules whose outcome depends on the domain alone; only their decisions are cached.
    bool is_domain_rule() const {
        return kind == RuleKind::DomainSuffix || kind == RuleKind::DomainKeyword ||
               kind == RuleKind::DomainExact;
    }
};

// One geoip answer per evaluation, however many geoip rules the list holds.
enum class GeoipMemo : std::uint8_t { NotIn = 0, In = 1, Unknown = 2 };

// The rule's decision for the query, or none when it does not match.
std::optional<RouteAction> match_rule(const Rule& rule, const RouteQuery& query, const GeoLookup& geo,
                                      GeoipMemo& memo);

// 0/8, 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12, 192.168/16, 224/4 and 255.255.255.255.
bool is_private_ipv4(std::uint32_t address);

}  // namespace tessel::engine
