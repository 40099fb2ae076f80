/*
 * Tests how a destination becomes a routing decision and what is recorded about it. Most tests
 * build a `Router` from an ordered rule list, hand `route` a query, and compare the resulting
 * action and rule index; since the index is the rule's position in the list, inserting or moving a
 * rule changes the expected values. The recording tests pass that decision on to `record_route`
 * and read back the counters or the captured log lines. Log capture is shared by the whole
 * process, so those tests clear it before each measurement. The remaining tests cover the parts
 * that live longer than one decision: the per-name cache, the replaceable router slot and the
 * rule-set store behind geo lookups.
 */
#include "engine/router.hpp"

#include <set>

#include <gtest/gtest.h>

#include "engine/rule_set_geo.hpp"
#include "engine/rules.hpp"
#include "support/log_capture.hpp"
#include "test_values.hpp"

namespace tessel::engine {
namespace {

using testing_support::LogCapture;

// Geosite names and geoip ranges of a test, with a count of geoip lookups.
class FakeGeo final : public GeoLookup {
  public:
    // The transparent comparator lets `contains` take a `string_view` without building a
    // `std::string`.
    std::set<std::string, std::less<>> domains;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    // Mutable because the lookup interface is const, while the tests need to see how often it was
    // called.
    mutable int geoip_calls = 0;

    bool geosite_contains(std::string_view d) const override { return domains.contains(d); }
    // The count goes up before the search, so a miss counts the same as a hit.
    bool geoip_contains(std::uint32_t a) const override {
        ++geoip_calls;
        for (auto [from, to] : ranges)
            if (a >= from && a <= to) return true;
        return false;
    }
    bool geoip_loaded() const override { return !ranges.empty(); }
};

// Keeps `host` as written but normalizes `domain`, which is how "Exact.Test." can hit a rule for
// "exact.test". A null domain leaves both unset, giving the domainless query that raw addresses
// need. `make_address` throws on malformed text, so a typo in a test fails loudly.
RouteQuery query(RouteSource source, const char* address, const char* domain = nullptr,
                 std::uint16_t port = 443, RouteNetwork network = RouteNetwork::Tcp) {
    RouteQuery q;
    if (domain) {
        q.host = domain;
        q.domain = normalize_domain(domain);
    }
    q.port = port;
    q.address = boost::asio::ip::make_address(address);
    q.network = network;
    q.source = source;
    return q;
}

// List position becomes the rule index that decisions report. The defaults give a router with no
// geo lookup and no final rule; tests that use geo rules have to pass a `geo`.
std::shared_ptr<Router> make_router(std::vector<Rule> rules, std::shared_ptr<const GeoLookup> geo = nullptr,
                                    std::optional<std::uint64_t> final_index = std::nullopt) {
    return std::make_shared<Router>(std::move(rules), final_index, std::move(geo));
}

std::shared_ptr<FakeGeo> cn_geo() {
    auto g = std::make_shared<FakeGeo>();
    g->domains = {"site.cn.test"};
    g->ranges = {{ip_bits("1.2.3.0"), ip_bits("1.2.3.255")}};
    return g;
}

TEST(RouteRules, PrivateAddressBoundaries) {
    const std::pair<const char*, bool> cases[] = {
        {"0.1.2.3", true},          {"10.255.0.1", true},      {"100.63.255.255", false},
        {"100.64.0.0", true},       {"100.127.255.255", true}, {"100.128.0.0", false},
        {"127.0.0.1", true},        {"169.254.9.9", true},     {"169.253.0.1", false},
        {"172.15.255.255", false},  {"172.16.0.0", true},      {"172.31.255.255", true},
        {"172.32.0.0", false},      {"192.168.0.1", true},     {"192.169.0.1", false},
        {"224.0.0.1", true},        {"239.255.255.255", true}, {"240.0.0.1", false},
        {"255.255.255.254", false}, {"255.255.255.255", true}, {"198.18.0.2", false},
        {"8.8.8.8", false},
    };
    for (auto [address, want] : cases)
        EXPECT_EQ(is_private_ipv4(ip_bits(address)), want) << address;
}

// A suffix matches the whole name or whatever follows a dot, so "aexample.com" misses
// "example.com". A leading dot in the rule is part of the suffix and needs another dot before it:
// ".example.com" misses "a.example.com" and hits only "a..example.com". An empty keyword is
// contained in every name.
TEST(RouteRules, DomainRulesCompareWholeLabels) {
    struct Case {
        Rule rule;
        const char* domain;
        bool hit;
    };
    const Case cases[] = {
        {Rule::domain_suffix(P, "example.com"), "example.com", true},
        {Rule::domain_suffix(P, "example.com"), "a.b.example.com", true},
        {Rule::domain_suffix(P, "example.com"), "aexample.com", false},
        {Rule::domain_suffix(P, "example.com"), "example.com.cn", false},
        {Rule::domain_suffix(P, ".example.com"), "example.com", false},
        {Rule::domain_suffix(P, ".example.com"), "a.example.com", false},
        {Rule::domain_suffix(P, ".example.com"), "a..example.com", true},
        {Rule::domain_keyword(P, "oo"), "food.test", true},
        {Rule::domain_keyword(P, ""), "any.test", true},
        {Rule::domain_keyword(P, "zz"), "food.test", false},
        {Rule::domain_exact(P, "a.test"), "a.test", true},
        {Rule::domain_exact(P, "a.test"), "b.a.test", false},
    };
    const auto geo = no_geo_sets();
    for (const auto& c : cases) {
        // A fresh memo for each case, so nothing remembered for one query reaches the next.
        GeoipMemo memo = GeoipMemo::Unknown;
        const auto got = match_rule(c.rule, query(RouteSource::Sniffed, "8.8.8.8", c.domain), *geo, memo);
        EXPECT_EQ(got.has_value(), c.hit) << c.rule.text << " vs " << c.domain;
    }
    // Without a domain no domain rule matches.
    GeoipMemo memo = GeoipMemo::Unknown;
    // The empty keyword is the strictest choice here: it matches any name there is, so a miss can
    // only come from the missing domain.
    EXPECT_FALSE(match_rule(Rule::domain_keyword(P, ""), query(RouteSource::RawIp, "8.8.8.8"), *geo, memo));
}

// The first matching rule wins, and the numbers beside the rules are the indexes expected below. A
// conditional rule needs its network, its port and its inner rule to agree: "voice.test" hits rule
// 4 over UDP on 3478, but falls to rule 10 on port 3479 or over TCP.
TEST(Route, DecisionsByRuleKindNetworkPortAndSource) {
    const auto geo = cn_geo();
    const auto router = make_router(
        {
            Rule::private_ip(),                                                           // 0
            Rule::domain_exact(R, "exact.test"),                                          // 1
            Rule::domain_suffix(P, "example.com"),                                        // 2
            Rule::domain_keyword(D, "game"),                                              // 3
            Rule::conditional(RuleNetwork::Udp, 3478, Rule::domain_keyword(D, "voice")),  // 4
            Rule::conditional(RuleNetwork::Tcp, std::nullopt,
                              Rule::ipv4_cidr(R, ip_bits("203.0.113.0"), 0xFFFFFF00u)),  // 5
            Rule::ipv4_cidr(D, ip_bits("198.51.100.0"), 0xFFFFFF00u),                    // 6
            Rule::geosite_cn(D),                                                         // 7
            Rule::geoip_cn(D),                                                           // 8
            Rule::conditional(RuleNetwork::Any, 8443, Rule::match(R)),                   // 9
            Rule::match(P),                                                              // 10
        },
        geo);
    using S = RouteSource;
    constexpr auto udp = RouteNetwork::Udp;
    struct Case {
        RouteQuery q;
        RouteDecision want;
    };
    const Case cases[] = {
        {query(S::RawIp, "192.168.1.5"), {D, 0}},
        {query(S::RawIp, "8.8.8.8"), {P, 10}},
        {query(S::DomainOnly, "0.0.0.0", "Exact.Test."), {R, 1}},
        {query(S::DomainOnly, "0.0.0.0", "a.b.example.com"), {P, 2}},
        {query(S::FakeIp, "198.18.0.5", "x.example.com"), {P, 2}},
        {query(S::Sniffed, "8.8.8.8", "aexample.com"), {P, 10}},
        {query(S::Sniffed, "8.8.8.8", "mygame.test"), {D, 3}},
        {query(S::Sniffed, "8.8.8.8", "voice.test", 3478, udp), {D, 4}},
        {query(S::Sniffed, "8.8.8.8", "voice.test", 3479, udp), {P, 10}},
        {query(S::Sniffed, "8.8.8.8", "voice.test", 3478), {P, 10}},
        {query(S::RawIp, "203.0.113.9"), {R, 5}},
        {query(S::RawIp, "203.0.113.9", nullptr, 443, udp), {P, 10}},
        {query(S::RawIp, "198.51.100.1"), {D, 6}},
        {query(S::Sniffed, "8.8.8.8", "site.cn.test"), {D, 7}},
        {query(S::RawIp, "1.2.3.4"), {D, 8}},
        {query(S::RawIp, "8.8.8.8", nullptr, 8443, udp), {R, 9}},
        // Address rules never read a name-only query's address.
        {query(S::DomainOnly, "0.0.0.0", "plain.test"), {P, 10}},
        {query(S::DomainOnly, "1.2.3.4", "plain.test"), {P, 10}},
        {query(S::DomainOnly, "192.168.1.1", "plain.test"), {P, 10}},
        // IPv6 destinations are refused before any rule, unless only a name is asked about.
        {query(S::RawIp, "::1"), {R, kFallbackRule}},
        {query(S::Sniffed, "2001:db8::1", "exact.test"), {R, kFallbackRule}},
        {query(S::DomainOnly, "::1", "a.example.com"), {P, 2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(route(*router, c.q), c.want)
            << c.q.domain.value_or("-") << " " << c.q.address.to_string() << ":" << c.q.port;
    }
    // With no rules at all the decision is still `P`, marked with the fallback index instead of a
    // rule's position.
    EXPECT_EQ(route(*make_router({}), query(S::RawIp, "8.8.8.8")), (RouteDecision{P, kFallbackRule}));
}

TEST(Route, CachedDomainDecisionIsRecheckedAgainstEarlierAddressRules) {
    const auto router = make_router({Rule::private_ip(), Rule::domain_suffix(P, "example.com")});
    EXPECT_EQ(route(*router, query(RouteSource::Sniffed, "203.0.113.7", "example.com")),
              (RouteDecision{P, 1}));
    EXPECT_EQ(router->cache().get("example.com"), (RouteDecision{P, 1}));
    EXPECT_EQ(route(*router, query(RouteSource::Sniffed, "192.168.1.5", "example.com")),
              (RouteDecision{D, 0}));
    EXPECT_EQ(router->cache().get("example.com"), (RouteDecision{P, 1}));
    EXPECT_EQ(route(*router, query(RouteSource::Sniffed, "203.0.113.8", "example.com")),
              (RouteDecision{P, 1}));
}

// A cached entry holds for every later query with that name, so decisions that depend on anything
// else must stay out. The port 53 rule would leak to other ports, a geoip hit to other addresses,
// and a geosite hit could outlive a change of the loaded sets. The catch-all result for
// "other.test" is not stored either; only "plain.test" is.
TEST(Route, OnlyPlainDomainRuleDecisionsAreCached) {
    const auto geo = cn_geo();
    const auto router = make_router(
        {
            Rule::conditional(RuleNetwork::Any, 53, Rule::domain_exact(D, "cond.test")),
            Rule::geosite_cn(D),
            Rule::geoip_cn(D),
            Rule::domain_exact(R, "plain.test"),
            Rule::match(P),
        },
        geo);
    route(*router, query(RouteSource::Sniffed, "8.8.8.8", "cond.test", 53));
    route(*router, query(RouteSource::Sniffed, "8.8.8.8", "site.cn.test"));
    route(*router, query(RouteSource::Sniffed, "1.2.3.4", "geoip.test"));
    route(*router, query(RouteSource::Sniffed, "8.8.8.8", "other.test"));
    EXPECT_EQ(router->cache().size(), 0u);
    route(*router, query(RouteSource::Sniffed, "8.8.8.8", "plain.test"));
    EXPECT_EQ(router->cache().size(), 1u);
}

TEST(Route, OneGeoipLookupPerDecision) {
    const auto geo = cn_geo();
    const auto router = make_router({Rule::geoip_cn(R), Rule::ipv4_cidr(R, ip_bits("10.0.0.0"), 0xFF000000u),
                                     Rule::geoip_cn(D), Rule::match(P)},
                                    geo);
    EXPECT_EQ(route(*router, query(RouteSource::RawIp, "8.8.8.8")), (RouteDecision{P, 3}));
    EXPECT_EQ(geo->geoip_calls, 1);
    EXPECT_EQ(route(*router, query(RouteSource::RawIp, "1.2.3.4")), (RouteDecision{R, 0}));
    EXPECT_EQ(geo->geoip_calls, 2);
    // A name-only query passes both geoip rules without a lookup, so the count stays at 2.
    route(*router, query(RouteSource::DomainOnly, "0.0.0.0", "x.test"));
    EXPECT_EQ(geo->geoip_calls, 2);
}

// Fills the cache to capacity, then checks that both reads and overwrites move an entry to the
// recent end. Here even the checking `get` calls change the order, so adding or moving one can
// change which entry is evicted next.
TEST(DecisionCache, EvictsTheLeastRecentlyUsed) {
    DecisionCache cache;
    for (std::uint64_t i = 0; i < DecisionCache::kCapacity; ++i)
        cache.put(fmt::format("d{}.test", i), {P, i});
    // The literal pins the capacity: changing `kCapacity` has to be a deliberate change here too.
    EXPECT_EQ(cache.size(), 4096u);
    ASSERT_TRUE(cache.get("d0.test"));  // refreshed: d1 is now the oldest
    cache.put("d2.test", {R, 7});       // an overwrite refreshes too and adds nothing
    cache.put("new.test", {D, 1});
    EXPECT_EQ(cache.size(), 4096u);
    EXPECT_FALSE(cache.get("d1.test"));
    EXPECT_EQ(cache.get("d0.test"), (RouteDecision{P, 0}));
    EXPECT_EQ(cache.get("d2.test"), (RouteDecision{R, 7}));
    EXPECT_EQ(cache.get("new.test"), (RouteDecision{D, 1}));
    // d1 is gone and d0 and d2 were refreshed, so d3 is now the oldest.
    cache.put("newer.test", {D, 2});
    EXPECT_FALSE(cache.get("d3.test"));
}

// Builds 65 rules, indexes 0 to 64, to straddle the end of the hit counters: 63 is the last index
// counted and 64 the first that is not. Odd indexes get `R` and even ones `D`, which makes r63 a
// reject. Name-only queries count in `dns_rule_hits`, apart from real connections.
TEST(RecordRoute, CountsHitsBySourceAndIndex) {
    std::vector<Rule> rules;
    for (int i = 0; i <= 64; ++i)
        rules.push_back(Rule::domain_exact(i % 2 ? R : D, fmt::format("r{}.test", i)));
    const auto router = make_router(std::move(rules));
    RouteCounters c;
    const auto decide = [&](RouteQuery q) { record_route(*router, q, route(*router, q), c); };

    decide(query(RouteSource::Sniffed, "8.8.8.8", "r0.test"));
    decide(query(RouteSource::DomainOnly, "0.0.0.0", "r0.test"));
    decide(query(RouteSource::DomainOnly, "0.0.0.0", "r63.test"));
    decide(query(RouteSource::FakeIp, "198.18.0.9", "r64.test"));  // index 64: no hit counter
    decide(query(RouteSource::DnsCache, "8.8.8.8", "none.test"));  // fallback: no hit counter
    decide(query(RouteSource::RawIp, "8.8.8.8"));
    decide(query(RouteSource::RawIp, "::1"));
    // A hand-made decision whose index lies beyond the rule list. It must not touch a hit counter
    // or read past the rules, but still counts by source and action, giving the one
    // `route_rawip_direct` below.
    record_route(*router, query(RouteSource::RawIp, "8.8.8.8"), {D, 70}, c);

    EXPECT_EQ(c.rule_hits[0], 1u);
    EXPECT_EQ(c.dns_rule_hits[0], 1u);
    EXPECT_EQ(c.dns_rule_hits[63], 1u);
    // Summing every slot shows that indexes 64 and 70 and the fallback did not land in some other
    // slot: the 3 are r0 twice and r63 once.
    std::uint64_t total = 0;
    for (auto& h : c.rule_hits)
        total += h;
    for (auto& h : c.dns_rule_hits)
        total += h;
    EXPECT_EQ(total, 3u);
    EXPECT_EQ(c.route_reject, 2u);  // r63 and the IPv6 destination
    EXPECT_EQ(c.route_dnscache_proxy, 1u);
    EXPECT_EQ(c.route_rawip_proxy, 1u);
    EXPECT_EQ(c.route_rawip_direct, 1u);

    c.reset();
    EXPECT_EQ(c.rule_hits[0], 0u);
    EXPECT_EQ(c.route_reject, 0u);
}

// The large rule number in the expected line is the fallback index printed as an unsigned 64-bit
// value. Some expected lines also spell out default query values such as port 443, so a change to
// the defaults of `query` shows up here.
TEST(RecordRoute, LogLines) {
    if (!LogCapture::active()) GTEST_SKIP() << "another log subscriber is installed";
    const auto geo = cn_geo();
    const auto plain = make_router({Rule::match(P)}, geo);
    // Matches the same TCP queries as `plain`, but through a conditional rule, which must not
    // raise the warning.
    const auto wrapped =
        make_router({Rule::conditional(RuleNetwork::Tcp, std::nullopt, Rule::match(P))}, geo);
    const auto empty = make_router({}, geo);

    RouteCounters c;
    c.last_sample_ms = std::numeric_limits<std::uint64_t>::max() / 2;  // far future: no samples here
    LogCapture::clear();
    const auto v6 = query(RouteSource::RawIp, "::1", nullptr, 80);
    record_route(*empty, v6, route(*empty, v6), c);
    EXPECT_EQ(LogCapture::lines_with(
                  "[ROUTE] tcp ::1:80 dom=- src=RawIp → rule#18446744073709551615 (fallback) → Reject")
                  .size(),
              1u);

    // `warnings` is the number expected for each recorded decision. An address in the geoip range
    // that goes to `P` by a bare match rule or by the fallback warns; FakeIp and DomainOnly
    // queries do not, even with that same address.
    struct Case {
        const Router* router;
        RouteSource source;
        std::size_t warnings;
    };
    const Case cases[] = {
        {plain.get(), RouteSource::Sniffed, 1},   {plain.get(), RouteSource::DnsCache, 1},
        {plain.get(), RouteSource::RawIp, 1},     {empty.get(), RouteSource::RawIp, 1},
        {plain.get(), RouteSource::FakeIp, 0},    {plain.get(), RouteSource::DomainOnly, 0},
        {wrapped.get(), RouteSource::Sniffed, 0},
    };
    for (const auto& k : cases) {
        LogCapture::clear();
        // Recording twice and expecting twice the warnings shows that this warning, unlike the
        // domainless sample, is not held back by time.
        for (int i = 0; i < 2; ++i) {
            const auto q = query(k.source, "1.2.3.4", k.source == RouteSource::RawIp ? nullptr : "cn.test");
            record_route(*k.router, q, route(*k.router, q), c);
        }
        EXPECT_EQ(LogCapture::lines_with("cn_ip_proxy_fallback").size(), 2 * k.warnings)
            << route_source_name(k.source) << " " << k.router->rules().size();
    }
    LogCapture::clear();
    const auto q = query(RouteSource::Sniffed, "1.2.3.4", "cn.test");
    record_route(*plain, q, route(*plain, q), c);
    EXPECT_EQ(
        LogCapture::lines_with("[ROUTE] cn_ip_proxy_fallback tcp 1.2.3.4:443 dom=cn.test src=Sniffed rule#0 "
                               "(Match) geoip_loaded=true")
            .size(),
        1u);
}

TEST(RecordRoute, DomainlessProxySampleAtMostOncePerSecond) {
    if (!LogCapture::active()) GTEST_SKIP() << "another log subscriber is installed";
    const auto router = make_router({Rule::match(P)}, cn_geo());
    RouteCounters c;
    LogCapture::clear();
    for (int i = 0; i < 50; ++i) {
        const auto q = query(i % 2 ? RouteSource::RawIp : RouteSource::DnsCache, "8.8.8.8");
        record_route(*router, q, route(*router, q), c);
    }
    const auto lines = LogCapture::lines_with("domainless_proxy_sample");
    // An ASSERT, because `lines[0]` below needs a line to exist.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(
        lines[0].find("[ROUTE] domainless_proxy_sample tcp 8.8.8.8:443 prov=dnscache dom=- rule#0 (Match) "
                      "geoip_cn=false geoip_loaded=true"),
        std::string::npos);

    // A line emitted just now by anyone holds the next one back.
    RouteCounters fresh;
    // New counters would log at once, as `c` did on its first record. Copying the time stamp is
    // the only thing that holds this line back.
    fresh.last_sample_ms = c.last_sample_ms.load();
    LogCapture::clear();
    const auto q = query(RouteSource::RawIp, "8.8.8.8");
    record_route(*router, q, route(*router, q), fresh);
    EXPECT_TRUE(LogCapture::lines_with("domainless_proxy_sample").empty());
}

TEST(RouteDnsName, SecondDecisionOnlyAfterTheFinalRule) {
    const auto geo = cn_geo();
    const auto router = default_router(geo);
    ASSERT_EQ(router->final_index(), 11u);
    const auto addr = [](const char* a) { return boost::asio::ip::make_address_v4(a); };
    EXPECT_EQ(route_dns_name(*router, "Name.Test.", addr("1.2.3.4"), 11), (RouteDecision{D, 10}));
    EXPECT_EQ(route_dns_name(*router, "name.test", addr("192.168.1.1"), 11), (RouteDecision{D, 0}));
    EXPECT_EQ(route_dns_name(*router, "name.test", addr("8.8.8.8"), 11), (RouteDecision{P, 11}));
    EXPECT_EQ(route_dns_name(*router, "name.test", addr("1.2.3.4"), 9), std::nullopt);
    // Rule 1 is a catch-all in last place, but no final index was given to the router, so it does
    // not count as final and no second decision is made.
    const auto no_final = make_router({Rule::geoip_cn(D), Rule::match(P)}, geo);
    EXPECT_EQ(route_dns_name(*no_final, "name.test", addr("1.2.3.4"), 1), std::nullopt);
}

// Readers hold the router through a shared pointer, so `install` affects later `current_router`
// calls while `first` keeps working with its old rules. Without an install in between, repeated
// reads give the same object.
TEST(RouterSlot, StartsWithTheDefaultRouterAndSwapsForLaterReaders) {
    RouterSlot slot(cn_geo());
    const auto first = current_router(slot);
    EXPECT_EQ(first->rules().size(), 12u);
    EXPECT_EQ(first->final_index(), 11u);
    EXPECT_EQ(current_router(slot), first);

    slot.install(make_router({Rule::match(R)}));
    const auto second = current_router(slot);
    EXPECT_EQ(route(*second, query(RouteSource::RawIp, "1.2.3.4")), (RouteDecision{R, 0}));
    // A decision under way keeps its router.
    EXPECT_EQ(route(*first, query(RouteSource::RawIp, "1.2.3.4")), (RouteDecision{D, 10}));
}

TEST(RuleSetGeo, RulesSeeTheStoreAsItIsNow) {
    srs::RuleSetStore store("192.0.2.53:53");
    const auto router = default_router(rule_set_geo(store));
    const auto q = query(RouteSource::RawIp, "1.2.3.4");
    EXPECT_EQ(route(*router, q), (RouteDecision{P, 11}));
    EXPECT_FALSE(router->geo().geoip_loaded());

    srs::LoadedRuleSets sets;
    sets.geoip = srs::IpRangeSet{{{ip_bits("1.2.3.0"), ip_bits("1.2.3.255")}}};
    store.replace(std::move(sets), "192.0.2.53:53");
    EXPECT_EQ(route(*router, q), (RouteDecision{D, 10}));
    EXPECT_TRUE(router->geo().geoip_loaded());
    // Only the geoip set was filled, and loading it must not make geosite lookups match.
    EXPECT_FALSE(router->geo().geosite_contains("any.test"));
}

}  // namespace
}  // namespace tessel::engine
