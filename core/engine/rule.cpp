/*
 * Builds single routing rules and tests them against a query. The factory functions fill only the
 * fields their kind needs, and match_rule() reads those fields by kind: it first unwraps
 * Conditional rules, then compares the domain, the IPv4 address or the geo sets. A miss is an
 * empty result, so the caller can go on to another rule. Copying and comparing are written by hand
 * because a Conditional owns its inner rule through a unique_ptr.
 */
#include "engine/rule.hpp"

namespace tessel::engine {
namespace {

class NoGeoSets final : public GeoLookup {
  public:
    bool geosite_contains(std::string_view) const override { return false; }
    bool geoip_contains(std::uint32_t) const override { return false; }
    bool geoip_loaded() const override { return false; }
};

// Rules that read the address never match a name-only query or an IPv6 destination.
std::optional<std::uint32_t> rule_address(const RouteQuery& q) {
    if (q.source == RouteSource::DomainOnly || !q.address.is_v4()) return std::nullopt;
    return q.address.to_v4().to_uint();
}

bool suffix_matches(std::string_view domain, std::string_view suffix) {
    // The suffix must start at a label boundary: cn matches cn and a.cn but not acn, where the
    // character before the suffix is a. The size test keeps the index below from wrapping under
    // zero.
    if (domain == suffix) return true;
    return domain.size() > suffix.size() && domain.ends_with(suffix) &&
           domain[domain.size() - suffix.size() - 1] == '.';
}

}  // namespace

std::string_view rule_kind_name(RuleKind kind) {
    switch (kind) {
        case RuleKind::PrivateIp:
            return "PrivateIp";
        case RuleKind::DomainSuffix:
            return "DomainSuffix";
        case RuleKind::DomainKeyword:
            return "DomainKeyword";
        case RuleKind::DomainExact:
            return "DomainExact";
        case RuleKind::Ipv4Cidr:
            return "Ipv4Cidr";
        case RuleKind::GeositeCn:
            return "GeositeCn";
        case RuleKind::GeoipCn:
            return "GeoipCn";
        case RuleKind::Conditional:
            return "Conditional";
        case RuleKind::Match:
            return "Match";
    }
    return "?";
}

std::shared_ptr<const GeoLookup> no_geo_sets() {
    static const auto none = std::make_shared<const NoGeoSets>();
    return none;
}

Rule Rule::private_ip() {
    Rule r;
    r.kind = RuleKind::PrivateIp;
    r.action = RouteAction::Direct;
    return r;
}

Rule Rule::domain_suffix(RouteAction action, std::string suffix) {
    Rule r;
    r.kind = RuleKind::DomainSuffix;
    r.action = action;
    r.text = std::move(suffix);
    return r;
}

Rule Rule::domain_keyword(RouteAction action, std::string keyword) {
    Rule r = domain_suffix(action, std::move(keyword));
    r.kind = RuleKind::DomainKeyword;
    return r;
}

Rule Rule::domain_exact(RouteAction action, std::string name) {
    Rule r = domain_suffix(action, std::move(name));
    r.kind = RuleKind::DomainExact;
    return r;
}

Rule Rule::ipv4_cidr(RouteAction action, std::uint32_t network, std::uint32_t mask) {
    Rule r;
    r.kind = RuleKind::Ipv4Cidr;
    r.action = action;
    // match_rule() compares the masked address with this value, so a host bit left in it would
    // make the rule miss every address.
    r.network = network & mask;
    r.mask = mask;
    return r;
}

Rule Rule::geosite_cn(RouteAction action) {
    Rule r;
    r.kind = RuleKind::GeositeCn;
    r.action = action;
    return r;
}

Rule Rule::geoip_cn(RouteAction action) {
    Rule r = geosite_cn(action);
    r.kind = RuleKind::GeoipCn;
    return r;
}

Rule Rule::match(RouteAction action) {
    Rule r;
    r.kind = RuleKind::Match;
    r.action = action;
    return r;
}

// The outer action keeps its default and is not read; the inner rule's action decides.
// is_domain_rule() is false for the result even when the inner rule tests a domain.
Rule Rule::conditional(RuleNetwork network, std::optional<std::uint16_t> port, Rule inner) {
    Rule r;
    r.kind = RuleKind::Conditional;
    r.on_network = network;
    r.on_port = port;
    r.inner = std::make_unique<Rule>(std::move(inner));
    return r;
}

// Member by member because of the unique_ptr; a new field must be added here and in operator==, or
// copies lose it.
Rule::Rule(const Rule& o)
    : kind(o.kind),
      action(o.action),
      text(o.text),
      network(o.network),
      mask(o.mask),
      on_network(o.on_network),
      on_port(o.on_port),
      inner(o.inner ? std::make_unique<Rule>(*o.inner) : nullptr) {}

Rule& Rule::operator=(const Rule& o) {
    // The temporary selects the move assignment, so this does not call itself, and a copy that
    // throws leaves the target unchanged.
    if (this != &o) *this = Rule(o);
    return *this;
}

bool Rule::operator==(const Rule& o) const {
    if (kind != o.kind || action != o.action || text != o.text || network != o.network || mask != o.mask ||
        on_network != o.on_network || on_port != o.on_port)
        return false;
    // Two absent inner rules are equal, one absent is a difference, and two present ones are
    // compared in depth.
    if (!inner || !o.inner) return !inner && !o.inner;
    return *inner == *o.inner;
}

bool is_private_ipv4(std::uint32_t a) {
    const std::uint32_t o1 = a >> 24;
    const std::uint32_t o2 = (a >> 16) & 0xFF;
    return o1 == 0 || o1 == 10 || o1 == 127 || (o1 >= 224 && o1 <= 239) ||
           (o1 == 100 && o2 >= 64 && o2 <= 127) || (o1 == 169 && o2 == 254) ||
           (o1 == 172 && o2 >= 16 && o2 <= 31) || (o1 == 192 && o2 == 168) || a == 0xFFFFFFFFu;
}

std::optional<RouteAction> match_rule(const Rule& rule, const RouteQuery& q, const GeoLookup& geo,
                                      GeoipMemo& memo) {
    // Nesting is followed iteratively, to any depth.
    const Rule* r = &rule;
    // The conditions of all levels must hold together. Any passes both network tests, and an empty
    // port accepts every port.
    while (r->kind == RuleKind::Conditional) {
        if (r->on_network == RuleNetwork::Tcp && q.network != RouteNetwork::Tcp) return std::nullopt;
        if (r->on_network == RuleNetwork::Udp && q.network != RouteNetwork::Udp) return std::nullopt;
        if (r->on_port && *r->on_port != q.port) return std::nullopt;
        if (!r->inner) return std::nullopt;
        r = r->inner.get();
    }
    bool hit = false;
    switch (r->kind) {
        case RuleKind::PrivateIp: {
            const auto a = rule_address(q);
            // Direct whatever the rule's own action field says.
            if (a && is_private_ipv4(*a)) return RouteAction::Direct;
            return std::nullopt;
        }
        case RuleKind::DomainSuffix:
            hit = q.domain && suffix_matches(*q.domain, r->text);
            break;
        case RuleKind::DomainKeyword:
            // Found anywhere in the name, not only at label boundaries: ads also matches
            // loads.example.
            hit = q.domain && q.domain->find(r->text) != std::string::npos;
            break;
        case RuleKind::DomainExact:
            hit = q.domain && *q.domain == r->text;
            break;
        case RuleKind::Ipv4Cidr: {
            const auto a = rule_address(q);
            hit = a && (*a & r->mask) == r->network;
            break;
        }
        case RuleKind::GeositeCn:
            hit = q.domain && geo.geosite_contains(*q.domain);
            break;
        case RuleKind::GeoipCn: {
            const auto a = rule_address(q);
            if (!a) return std::nullopt;
            // The caller shares one memo across the rules tried for one query, starting at
            // Unknown; reusing it for another address would repeat the old answer. It also keeps
            // two geoip rules of one evaluation from disagreeing when the sets are replaced in
            // between.
            if (memo == GeoipMemo::Unknown) memo = geo.geoip_contains(*a) ? GeoipMemo::In : GeoipMemo::NotIn;
            hit = memo == GeoipMemo::In;
            break;
        }
        case RuleKind::Match:
            hit = true;
            break;
        // The loop above leaves no Conditional here; the case only completes the switch.
        case RuleKind::Conditional:
            break;
    }
    if (!hit) return std::nullopt;
    return r->action;
}

}  // namespace tessel::engine
