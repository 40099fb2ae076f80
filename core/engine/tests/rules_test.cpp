/*
 * Checks the way from textual rule definitions to an ordered router. Definitions are compiled one
 * at a time, with a precise error for a bad one; parse_rules() turns a list into rules and leaves
 * bad entries out; build_router() then places the configured rules among the built-in ones. The
 * order is what the tests guard most, because the first matching rule decides. The debug text is
 * covered too, since it has to tell different definitions apart.
 */
#include "engine/rules.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "test_values.hpp"

namespace tessel::engine {
namespace {

using config::RuleDef;
using testing_support::LogCapture;

// Reduces a router to its sequence of kinds, so order can be compared without spelling out the
// built-in names.
std::vector<RuleKind> kinds(const Router& r) {
    std::vector<RuleKind> out;
    for (const auto& rule : r.rules())
        out.push_back(rule.kind);
    return out;
}

TEST(CompileRule, DefinitionsThatCompile) {
    const auto udp = RuleNetwork::Udp;
    struct Case {
        RuleDef def;
        Rule want;
    };
    const Case cases[] = {
        {def("domain_suffix", "Example.COM.", "proxy"), Rule::domain_suffix(P, "example.com")},
        {def("domain_exact", " A.Test ", "reject"), Rule::domain_exact(R, "a.test")},
        {def("domain_keyword_udp_port", "game", "direct", {}, 3478),
         Rule::conditional(udp, 3478, Rule::domain_keyword(D, "game"))},
        {def("domain_keyword_udp_port", "game", "direct", "tcp", 3478),
         Rule::conditional(udp, 3478, Rule::domain_keyword(D, "game"))},
        {def("domain_suffix_udp_port", "x.test", "proxy", "bogus", 53),
         Rule::conditional(udp, 53, Rule::domain_suffix(P, "x.test"))},
        {def("match", "", "reject", " TCP "),
         Rule::conditional(RuleNetwork::Tcp, std::nullopt, Rule::match(R))},
        {def("match", "", "reject", "   "), Rule::match(R)},
        {def("match", "", "reject", "Any"), Rule::match(R)},
        {def("match", "", "proxy", {}, 8443), Rule::conditional(RuleNetwork::Any, 8443, Rule::match(P))},
        {def("match", "", "direct", "udp", 443), Rule::conditional(udp, 443, Rule::match(D))},
        {def("geoip_cn", "whatever", "direct"), Rule::geoip_cn(D)},
        {def("geosite_cn", "", "proxy"), Rule::geosite_cn(P)},
        {def("ip_cidr", "10.0.0.0/8", "direct"), Rule::ipv4_cidr(D, ip_bits("10.0.0.0"), 0xFF000000u)},
        {def("ip_cidr", "10.1.2.3/8", "direct"), Rule::ipv4_cidr(D, ip_bits("10.0.0.0"), 0xFF000000u)},
        {def("ip_cidr", "0.0.0.0/0", "proxy"), Rule::ipv4_cidr(P, 0, 0)},
        {def("ip_cidr", "10.0.0.0/+8", "direct"), Rule::ipv4_cidr(D, ip_bits("10.0.0.0"), 0xFF000000u)},
        {def("ip_cidr", "1.2.3.4/32", "reject"), Rule::ipv4_cidr(R, ip_bits("1.2.3.4"), 0xFFFFFFFFu)},
    };
    for (const auto& c : cases) {
        auto got = compile_rule(c.def);
        // Must be an ASSERT, because the next line dereferences the result.
        ASSERT_TRUE(got) << ruledef_debug_text(c.def) << ": " << got.error();
        EXPECT_EQ(*got, c.want) << ruledef_debug_text(c.def);
    }
    // 0.0.0.0/0 covers every IPv4 destination.
    GeoipMemo memo = GeoipMemo::Unknown;
    RouteQuery q;
    q.address = boost::asio::ip::make_address("255.1.2.3");
    EXPECT_EQ(match_rule(*compile_rule(def("ip_cidr", "0.0.0.0/0", "proxy")), q, *no_geo_sets(), memo), P);
}

TEST(CompileRule, DefinitionsThatFailWithTheFirstFault) {
    const std::pair<RuleDef, const char*> cases[] = {
        {def("domain_suffix", "x.test", "Proxy"), "unknown action: Proxy"},
        {def("bogus", "", "DIRECT", "sctp"), "unknown action: DIRECT"},
        {def("domain_keyword_udp_port", "game", "direct"), "domain_keyword_udp_port requires port"},
        {def("domain_exact_udp_port", "", "direct", {}, 53), "domain_exact value empty"},
        {def("match", "", "reject", "sctp"), "unknown network: sctp"},
        {def("domain_suffix", "", "reject", " SCTP "), "unknown network: sctp"},
        {def("domain_suffix", "", "reject"), "domain_suffix value empty"},
        {def("domain_keyword", "", "reject"), "domain_keyword value empty"},
        {def("Match", "", "proxy"), "unknown rule type: Match"},
        {def("domain", "a.test", "proxy"), "unknown rule type: domain"},
        {def("ip_cidr", "10.0.0.0", "direct"), "ip_cidr missing prefix: 10.0.0.0"},
        {def("ip_cidr", "10.0.0.0/33", "direct"), "ip_cidr prefix > 32: 33"},
        {def("ip_cidr", "10.0.0.0/", "direct"),
         "ip_cidr prefix parse: cannot parse integer from empty string"},
        {def("ip_cidr", "10.0.0.0/8/9", "direct"), "ip_cidr prefix parse: invalid digit found in string"},
        {def("ip_cidr", "10.0.0.0/+", "direct"), "ip_cidr prefix parse: invalid digit found in string"},
        {def("ip_cidr", "10.0.0.0/-8", "direct"), "ip_cidr prefix parse: invalid digit found in string"},
        {def("ip_cidr", "10.0.0.0/256", "direct"),
         "ip_cidr prefix parse: number too large to fit in target type"},
        {def("ip_cidr", "fe80::/10", "direct"), "ip_cidr addr parse: invalid IPv4 address syntax"},
        {def("ip_cidr", "10.0.0/8", "direct"), "ip_cidr addr parse: invalid IPv4 address syntax"},
        {def("ip_cidr", "10.0.0.256/8", "direct"), "ip_cidr addr parse: invalid IPv4 address syntax"},
        {def("ip_cidr", "010.0.0.1/8", "direct"), "ip_cidr addr parse: invalid IPv4 address syntax"},
        {def("ip_cidr", " 10.0.0.1/8", "direct"), "ip_cidr addr parse: invalid IPv4 address syntax"},
    };
    for (const auto& [d, want] : cases) {
        auto got = compile_rule(d);
        ASSERT_FALSE(got) << ruledef_debug_text(d);
        EXPECT_EQ(got.error(), want) << ruledef_debug_text(d);
    }
}

TEST(ParseRules, SkipsBadDefinitionsWithTheirPosition) {
    LogCapture::clear();
    const auto rules =
        parse_rules({def("domain_suffix", "a.test", "proxy"), def("match", "", "direct", {}, 53),
                     def("ip_cidr", "10.0.0.0", "direct"), def("geoip_cn", "", "direct")});
    // Three of the four definitions survive, and the later ones move up: the geoip_cn rule was
    // fourth and is now at index 2.
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[2], Rule::geoip_cn(D));
    if (LogCapture::active()) {
        // The position in the message counts from zero in the input list, so #2 is the third
        // definition.
        EXPECT_EQ(
            LogCapture::lines_with("[router] skip rule #2 (RuleDef { type: \"ip_cidr\", value: \"10.0.0.0\", "
                                   "action: \"direct\", network: None, port: None }): ip_cidr missing "
                                   "prefix: 10.0.0.0")
                .size(),
            1u);
    }
    // A list with nothing usable gives an empty result, not an error.
    EXPECT_TRUE(parse_rules({def("x", "", "y"), def("match", "", "")}).empty());
}

TEST(RuleDefDebugText, WritesEveryFieldAndTellsListsApart) {
    // The expected text is a raw string, so its backslashes are literal: the quote, the backslash
    // and the newline in the value must each come out escaped.
    EXPECT_EQ(
        ruledef_debug_text(def("domain_suffix", "a\"b\\c\n", "proxy", "udp", 53)),
        R"(RuleDef { type: "domain_suffix", value: "a\"b\\c\n", action: "proxy", network: Some("udp"), )"
        R"(port: Some(53) })");
    EXPECT_EQ(ruledef_list_debug_text({}), "[]");
    EXPECT_EQ(ruledef_list_debug_text({def("match", "", "proxy"), def("match", "", "direct")}),
              R"([RuleDef { type: "match", value: "", action: "proxy", network: None, port: None }, )"
              R"(RuleDef { type: "match", value: "", action: "direct", network: None, port: None }])");
    // Joined without quotes, both would read "a, b, c, d"; the quoting is what keeps the field
    // borders visible.
    EXPECT_NE(ruledef_list_debug_text({def("a", "b, c", "d")}),
              ruledef_list_debug_text({def("a", "b", "c, d")}));
    // An empty network and an absent one compile alike but are different inputs, so their text
    // must differ.
    EXPECT_NE(ruledef_debug_text(def("a", "", "d", "")), ruledef_debug_text(def("a", "", "d")));
}

TEST(BuildRouter, BuiltInLists) {
    const auto prefix = builtin_prefix_rules();
    ASSERT_EQ(prefix.size(), 8u);
    EXPECT_EQ(prefix[0].kind, RuleKind::PrivateIp);
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(prefix[i].kind, RuleKind::DomainExact);
    for (int i = 5; i <= 7; ++i)
        EXPECT_EQ(prefix[i].kind, RuleKind::DomainSuffix);
    for (const auto& r : prefix) {
        EXPECT_EQ(r.action, D);
        // Built-in text must already be in normalised form, because a query's domain is normalised
        // before it is matched.
        EXPECT_EQ(r.text, normalize_domain(r.text));
    }
    EXPECT_EQ(default_base_rules(), (std::vector<Rule>{Rule::domain_suffix(D, "cn"), Rule::geosite_cn(D),
                                                       Rule::geoip_cn(D), Rule::match(P)}));
}

TEST(BuildRouter, RuleOrderAndFinalIndex) {
    using K = RuleKind;
    const std::vector<K> prefix_kinds{K::PrivateIp,   K::DomainExact,  K::DomainExact,  K::DomainExact,
                                      K::DomainExact, K::DomainSuffix, K::DomainSuffix, K::DomainSuffix};
    // Puts the eight built-in prefix kinds in front of the expected tail, so tail positions start
    // at index 8.
    const auto with = [&](std::vector<K> tail) {
        std::vector<K> all = prefix_kinds;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };

    const auto def_router = default_router(nullptr);
    EXPECT_EQ(kinds(*def_router), with({K::DomainSuffix, K::GeositeCn, K::GeoipCn, K::Match}));
    // Eight prefix rules and the three cn rules come first, which puts the catch-all at 8 + 3 =
    // 11.
    EXPECT_EQ(def_router->final_index(), 11u);

    const std::vector<Rule> subs{Rule::domain_exact(R, "s1.test"),
                                 Rule::conditional(RuleNetwork::Udp, 53, Rule::domain_exact(D, "s2.test"))};
    const std::vector<Rule> extra{Rule::ipv4_cidr(D, ip_bits("10.0.0.0"), 0xFF000000u)};
    const auto rule_mode = build_router(builtin_prefix_rules(), subs, extra, default_base_rules(), nullptr);
    // Configured rules go after the cn triple and before the catch-all, subscription rules ahead
    // of extra ones. The final index is thus 8 + 3 + 2 + 1 = 14.
    EXPECT_EQ(kinds(*rule_mode), with({K::DomainSuffix, K::GeositeCn, K::GeoipCn, K::DomainExact,
                                       K::Conditional, K::Ipv4Cidr, K::Match}));
    EXPECT_EQ(rule_mode->final_index(), 14u);
    // Deep copies: the router owns its own inner rules.
    EXPECT_EQ(rule_mode->rules()[12], subs[1]);
    // Equal content at a different address: index 12 is 8 + 3 plus the second subscription rule,
    // whose inner rule was cloned rather than shared.
    EXPECT_NE(rule_mode->rules()[12].inner.get(), subs[1].inner.get());

    const auto global = build_router(builtin_prefix_rules(), {}, {}, {Rule::match(P)}, nullptr);
    EXPECT_EQ(kinds(*global), with({K::Match}));
    // There is a catch-all at index 8, yet no final index is reported, because the base list has
    // no cn triple.
    EXPECT_EQ(global->final_index(), std::nullopt);

    // Without the cn triple the base list keeps its place after the configured rules, and the
    // catch-all still goes last.
    const std::vector<Rule> odd_base{Rule::match(P), Rule::domain_suffix(D, "cn"), Rule::geosite_cn(P),
                                     Rule::geoip_cn(D)};
    // In this base list the catch-all comes first and geosite_cn carries P, so it does not count
    // as the cn triple. Its rules follow the configured ones in their own order, with the match
    // moved to the end.
    const auto odd = build_router({}, subs, extra, odd_base, nullptr);
    EXPECT_EQ(odd->rules(), (std::vector<Rule>{subs[0], subs[1], extra[0], Rule::domain_suffix(D, "cn"),
                                               Rule::geosite_cn(P), Rule::geoip_cn(D), Rule::match(P)}));
    EXPECT_EQ(odd->final_index(), std::nullopt);

    // The configured rules never decide what the prefix or the triple already decides.
    RouteQuery q;
    q.domain = "www.site.cn";
    q.source = RouteSource::DomainOnly;
    const auto override_cn = build_router(builtin_prefix_rules(), {Rule::domain_suffix(R, "site.cn")}, {},
                                          default_base_rules(), nullptr);
    EXPECT_EQ(route(*override_cn, q), (RouteDecision{D, 8}));
}

}  // namespace
}  // namespace tessel::engine
