/*
 * Compiles configured rule definitions into Rule values and assembles them, with the built-in
 * rules, into a Router. parse_rules() runs compile_rule() on each definition and drops those that
 * fail; compile_rule() checks action, network and port, leaves the type and value to
 * compile_base(), and wraps the result in a Conditional when a network or port restricts it.
 * build_router() then fixes the order of the four lists and finds the final catch-all. The debug
 * texts at the end serve the skip warning and also the key by which the routing profile detects a
 * change.
 */
#include "engine/rules.hpp"

#include <array>

#include <fmt/format.h>

#include "engine/log_targets.hpp"
#include "engine/unicode_text.hpp"
#include "net/ip_literal.hpp"
#include "runtime/log.hpp"

#include "runtime/debug_text.hpp"

namespace tessel::engine {
namespace {

constexpr std::string_view kUdpPortSuffix = "_udp_port";

using Compiled = std::expected<Rule, std::string>;

// The returned type converts to any expected with a string error, so it serves both the rule
// compilers and parse_prefix().
std::unexpected<std::string> refuse(std::string text) {
    return std::unexpected(std::move(text));
}

// An unsigned 8-bit decimal with an optional leading "+", failing as the digits are read.
std::expected<std::uint8_t, std::string> parse_prefix(std::string_view s) {
    if (s.empty()) return refuse("cannot parse integer from empty string");
    // +24 reads as 24, while a lone + is refused.
    if (s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty()) return refuse("invalid digit found in string");
    }
    unsigned value = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return refuse("invalid digit found in string");
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so value stays at or below 2559 and cannot overflow however
        // long the text is. The first problem met decides the error: 256x is too large, 25x has an
        // invalid digit.
        if (value > 255) return refuse("number too large to fit in target type");
    }
    return static_cast<std::uint8_t>(value);
}

Compiled compile_cidr(RouteAction action, std::string_view value) {
    const std::size_t slash = value.find('/');
    if (slash == std::string_view::npos) return refuse(fmt::format("ip_cidr missing prefix: {}", value));
    const auto address = net::parse_ipv4(value.substr(0, slash));
    if (!address) return refuse("ip_cidr addr parse: invalid IPv4 address syntax");
    const auto prefix = parse_prefix(value.substr(slash + 1));
    if (!prefix) return refuse("ip_cidr prefix parse: " + prefix.error());
    if (*prefix > 32) return refuse(fmt::format("ip_cidr prefix > 32: {}", *prefix));
    const std::uint32_t mask = *prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - *prefix);
    return Rule::ipv4_cidr(action, address->to_uint() & mask, mask);
}

Compiled compile_base(std::string_view type, RouteAction action, const std::string& value) {
    // These three types ignore the value, so one given in the configuration is neither checked nor
    // reported.
    if (type == "match") return Rule::match(action);
    if (type == "geosite_cn") return Rule::geosite_cn(action);
    if (type == "geoip_cn") return Rule::geoip_cn(action);
    if (type == "domain_exact" || type == "domain_suffix" || type == "domain_keyword") {
        if (value.empty()) return refuse(fmt::format("{} value empty", type));
        std::string key = normalize_domain(value);
        if (type == "domain_exact") return Rule::domain_exact(action, std::move(key));
        if (type == "domain_suffix") return Rule::domain_suffix(action, std::move(key));
        return Rule::domain_keyword(action, std::move(key));
    }
    if (type == "ip_cidr") return compile_cidr(action, value);
    return refuse(fmt::format("unknown rule type: {}", type));
}

// Only Direct rules count: a geosite or geoip rule with another action keeps its ordinary place in
// the base list.
bool is_cn_member(const Rule& r) {
    if (r.action != RouteAction::Direct) return false;
    return (r.kind == RuleKind::DomainSuffix && r.text == "cn") || r.kind == RuleKind::GeositeCn ||
           r.kind == RuleKind::GeoipCn;
}

// All three kinds must be present, in any order. With one missing, build_router() neither moves
// the others forward nor sets a final index.
bool has_cn_triple(const std::vector<Rule>& base) {
    bool suffix = false, geosite = false, geoip = false;
    for (const Rule& r : base) {
        if (!is_cn_member(r)) continue;
        suffix |= r.kind == RuleKind::DomainSuffix;
        geosite |= r.kind == RuleKind::GeositeCn;
        geoip |= r.kind == RuleKind::GeoipCn;
    }
    return suffix && geosite && geoip;
}

}  // namespace

Compiled compile_rule(const config::RuleDef& def) {
    RouteAction action;
    // Compared exactly, so Direct with a capital is an unknown action, while the network text
    // below is trimmed and lowercased first.
    if (def.action == "direct")
        action = RouteAction::Direct;
    else if (def.action == "proxy")
        action = RouteAction::Proxy;
    else if (def.action == "reject")
        action = RouteAction::Reject;
    else
        return refuse(fmt::format("unknown action: {}", def.action));

    std::string_view base_type = def.type;
    RuleNetwork network = RuleNetwork::Any;
    // These types imply UDP, so the definition's network field is not consulted, not even to
    // refuse an unknown text.
    if (def.type == "domain_exact_udp_port" || def.type == "domain_suffix_udp_port" ||
        def.type == "domain_keyword_udp_port") {
        if (!def.port) return refuse(fmt::format("{} requires port", def.type));
        network = RuleNetwork::Udp;
        base_type.remove_suffix(kUdpPortSuffix.size());
    } else if (def.network) {
        const std::string text = ascii_lower(trim_unicode_space(*def.network));
        if (text.empty() || text == "any")
            network = RuleNetwork::Any;
        else if (text == "tcp")
            network = RuleNetwork::Tcp;
        else if (text == "udp")
            network = RuleNetwork::Udp;
        else
            return refuse(fmt::format("unknown network: {}", text));
    }

    Compiled rule = compile_base(base_type, action, def.value);
    if (!rule) return rule;
    if (network == RuleNetwork::Any && !def.port) return rule;
    // For example domain_suffix_udp_port with port 443 becomes a Conditional on Udp and 443 around
    // a DomainSuffix rule. A port without a network gives a Conditional on Any.
    return Rule::conditional(network, def.port, std::move(*rule));
}

std::vector<Rule> parse_rules(const std::vector<config::RuleDef>& defs) {
    std::vector<Rule> rules;
    rules.reserve(defs.size());
    for (std::size_t i = 0; i < defs.size(); ++i) {
        Compiled r = compile_rule(defs[i]);
        if (!r) {
            // The number is the position in the configured list, not in the result, where skipped
            // definitions leave no gap.
            TLOG_WARN(kRouterLog, "[router] skip rule #{} ({}): {}", i, ruledef_debug_text(defs[i]),
                      r.error());
            continue;
        }
        rules.push_back(std::move(*r));
    }
    return rules;
}

std::vector<Rule> builtin_prefix_rules() {
    // The relay and the captive-portal check must reach their own servers, never the tunnel.
    static constexpr std::array<std::string_view, 4> kExact{"mask.icloud.com", "mask-h2.icloud.com",
                                                            "mask-api.icloud.com", "captive.apple.com"};
    static constexpr std::array<std::string_view, 3> kSuffix{
        "apple-relay.akamaized.net", "apple-relay.cloudflare.com", "apple-relay.fastly-edge.com"};
    std::vector<Rule> rules;
    // One private-address rule, four exact names and three suffixes: eight rules.
    rules.reserve(1 + kExact.size() + kSuffix.size());
    rules.push_back(Rule::private_ip());
    for (auto name : kExact)
        rules.push_back(Rule::domain_exact(RouteAction::Direct, normalize_domain(name)));
    for (auto name : kSuffix)
        rules.push_back(Rule::domain_suffix(RouteAction::Direct, normalize_domain(name)));
    return rules;
}

// The three Direct cn rules together make build_router() move them forward and mark the closing
// Match rule as final.
std::vector<Rule> default_base_rules() {
    std::vector<Rule> rules;
    rules.reserve(4);
    rules.push_back(Rule::domain_suffix(RouteAction::Direct, "cn"));
    rules.push_back(Rule::geosite_cn(RouteAction::Direct));
    rules.push_back(Rule::geoip_cn(RouteAction::Direct));
    rules.push_back(Rule::match(RouteAction::Proxy));
    return rules;
}

// Resulting order: prefix, the cn rules if complete, subscription, extra, the rest of the base,
// the catch-all. With 8 prefix, 2 subscription, 1 extra and the 4 default base rules, the cn rules
// take positions 8 to 10, subscription 11 and 12, extra 13, and the catch-all 14, which is also
// the final index.
std::shared_ptr<Router> build_router(const std::vector<Rule>& prefix, const std::vector<Rule>& subscription,
                                     const std::vector<Rule>& extra, const std::vector<Rule>& base,
                                     std::shared_ptr<const GeoLookup> geo) {
    const bool triple = has_cn_triple(base);
    std::optional<std::size_t> catch_all;
    for (std::size_t i = 0; i < base.size(); ++i) {
        // Only the first Match rule with action Proxy is taken as catch-all; a Match with another
        // action stays among the base rules.
        if (base[i].kind == RuleKind::Match && base[i].action == RouteAction::Proxy) {
            catch_all = i;
            break;
        }
    }

    std::vector<Rule> rules;
    rules.reserve(prefix.size() + subscription.size() + extra.size() + base.size());
    rules.insert(rules.end(), prefix.begin(), prefix.end());
    if (triple) {
        for (const Rule& r : base)
            if (is_cn_member(r)) rules.push_back(r);
    }
    rules.insert(rules.end(), subscription.begin(), subscription.end());
    rules.insert(rules.end(), extra.begin(), extra.end());
    for (std::size_t i = 0; i < base.size(); ++i) {
        // Skips what is placed elsewhere, so that no base rule appears twice. An empty catch_all
        // compares unequal to every index.
        if (catch_all == i || (triple && is_cn_member(base[i]))) continue;
        rules.push_back(base[i]);
    }
    std::optional<std::uint64_t> final_index;
    if (catch_all) {
        // Read before the push, when the size is the position the catch-all is about to take.
        // Without the cn rules the router reports no final rule, although the catch-all still
        // comes last.
        if (triple) final_index = rules.size();
        rules.push_back(base[*catch_all]);
    }
    return std::make_shared<Router>(std::move(rules), final_index, std::move(geo));
}

std::shared_ptr<Router> default_router(std::shared_ptr<const GeoLookup> geo) {
    return build_router(builtin_prefix_rules(), {}, {}, default_base_rules(), std::move(geo));
}

// profile_key() includes this text through the list form below, so a field left out here could
// change without a new profile being installed. An absent network prints as None and an empty one
// as Some, which keeps the two apart.
std::string ruledef_debug_text(const config::RuleDef& def) {
    std::string out = "RuleDef { type: ";
    append_debug_quoted(out, def.type);
    out += ", value: ";
    append_debug_quoted(out, def.value);
    out += ", action: ";
    append_debug_quoted(out, def.action);
    out += ", network: ";
    if (def.network) {
        out += "Some(";
        append_debug_quoted(out, *def.network);
        out += ")";
    } else {
        out += "None";
    }
    out += ", port: ";
    out += def.port ? fmt::format("Some({})", *def.port) : std::string("None");
    out += " }";
    return out;
}

// The order of the rules is part of the text, so the same rules rearranged count as a changed
// profile.
std::string ruledef_list_debug_text(const std::vector<config::RuleDef>& defs) {
    std::string out = "[";
    for (std::size_t i = 0; i < defs.size(); ++i) {
        if (i > 0) out += ", ";
        out += ruledef_debug_text(defs[i]);
    }
    out += "]";
    return out;
}

}  // namespace tessel::engine
