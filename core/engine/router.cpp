/*
 * Picks the action for a query from an ordered rule list and reports the outcome. route() returns
 * the first matching rule, with a per-router cache that spares repeated domain matching. It
 * neither counts nor logs; callers pass its decision to record_route(), together with the same
 * router, because the decision names its rule by position. RouterSlot holds the router in force,
 * and readers keep theirs alive through a shared_ptr while another is installed.
 */
#include "engine/router.hpp"

#include <chrono>
#include <mutex>

#include "engine/log_targets.hpp"
#include "engine/rules.hpp"
#include "engine/unix_time.hpp"
#include "runtime/log.hpp"

namespace tessel::engine {
namespace {

constexpr std::uint64_t kSampleEveryMs = 1000;

std::string_view host_text(const RouteQuery& q) {
    return q.host ? std::string_view(*q.host) : std::string_view("-");
}

void bump(std::atomic<std::uint64_t>& c) {
    c.fetch_add(1, std::memory_order_relaxed);
}

// At most one caller in the whole process wins the right to log per second.
bool take_sample_turn(RouteCounters& counters) {
    const std::uint64_t now = unix_millis();
    std::uint64_t last = counters.last_sample_ms.load(std::memory_order_relaxed);
    // A clock that stepped back counts as no time elapsed; the plain unsigned difference would
    // wrap to a huge number.
    const std::uint64_t elapsed = now >= last ? now - last : 0;
    if (elapsed < kSampleEveryMs) return false;
    // Of several threads that read the same old time, only one exchange succeeds; the others see a
    // changed value and get false.
    return counters.last_sample_ms.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

}  // namespace

Router::Router(std::vector<Rule> rules, std::optional<std::uint64_t> final_index,
               std::shared_ptr<const GeoLookup> geo)
    : rules_(std::move(rules)), final_index_(final_index), geo_(geo ? std::move(geo) : no_geo_sets()) {}

// Each counter is cleared on its own, so hits recorded meanwhile may survive or be lost.
// last_sample_ms is left alone, which keeps the log sampling at its pace.
void RouteCounters::reset() {
    for (auto& c : rule_hits)
        c.store(0, std::memory_order_relaxed);
    for (auto& c : dns_rule_hits)
        c.store(0, std::memory_order_relaxed);
    route_reject.store(0, std::memory_order_relaxed);
    route_dnscache_proxy.store(0, std::memory_order_relaxed);
    route_rawip_proxy.store(0, std::memory_order_relaxed);
    route_rawip_direct.store(0, std::memory_order_relaxed);
}

RouteCounters& route_counters() {
    static RouteCounters counters;
    return counters;
}

RouteDecision route(const Router& router, const RouteQuery& q) {
    // IPv6 destinations are refused before any rule is read; DomainOnly queries are exempt because
    // their address is only a filler.
    if (q.address.is_v6() && q.source != RouteSource::DomainOnly) return {RouteAction::Reject, kFallbackRule};
    const auto& rules = router.rules();
    const GeoLookup& geo = router.geo();

    if (q.domain) {
        if (auto cached = router.cache().get(*q.domain)) {
            // Earlier domain rules missed this domain when it was cached; earlier rules of the
            // other kinds read the address, network or port, which differ per query.
            GeoipMemo memo = GeoipMemo::Unknown;
            // Clamped so that the loop stays inside the rule list whatever index the cache
            // returns.
            const std::uint64_t end = std::min<std::uint64_t>(cached->rule, rules.size());
            for (std::uint64_t i = 0; i < end; ++i) {
                if (rules[i].is_domain_rule()) continue;
                // With a cached hit on rule 5, the non-domain rules among 0 to 4 are still tried;
                // if rule 2 matches this address, it wins as it would in a full pass.
                if (auto a = match_rule(rules[i], q, geo, memo)) return {*a, i};
            }
            return *cached;
        }
    }

    GeoipMemo memo = GeoipMemo::Unknown;
    for (std::uint64_t i = 0; i < rules.size(); ++i) {
        auto a = match_rule(rules[i], q, geo, memo);
        if (!a) continue;
        const RouteDecision d{*a, i};
        // Only domain rules are cached: their result depends on the name alone, while a hit by
        // address, port or network would be wrong for the next query of that name.
        if (q.domain && rules[i].is_domain_rule()) router.cache().put(*q.domain, d);
        return d;
    }
    return {RouteAction::Proxy, kFallbackRule};
}

void record_route(const Router& router, const RouteQuery& q, RouteDecision d, RouteCounters& counters) {
    // The counter arrays have kRuleSlots places. Later rules go uncounted, and so does
    // kFallbackRule, the largest 64-bit value.
    if (d.rule < RouteCounters::kRuleSlots) {
        bump(q.source == RouteSource::DomainOnly ? counters.dns_rule_hits[d.rule]
                                                 : counters.rule_hits[d.rule]);
    }
    if (d.action == RouteAction::Reject) bump(counters.route_reject);

    // Any index past the list counts as fallback, which also keeps the lookup on the next line in
    // bounds.
    const bool fallback = d.rule >= router.rules().size();
    const std::string_view kind = fallback ? "fallback" : rule_kind_name(router.rules()[d.rule].kind);
    const std::string address = q.address.to_string();
    TLOG_DEBUG(kRouterLog, "[ROUTE] {} {}:{} dom={} src={} → rule#{} ({}) → {}",
               route_network_name(q.network), address, q.port, host_text(q), route_source_name(q.source),
               d.rule, kind, route_action_name(d.action));

    const GeoLookup& geo = router.geo();
    const bool proxy = d.action == RouteAction::Proxy;
    const bool v4 = q.address.is_v4();
    // Warns when an address in the geoip set goes to the proxy merely because no specific rule
    // took it. The set lookup stands last, so it runs only for queries that pass the cheaper
    // tests.
    if (proxy && v4 &&
        (q.source == RouteSource::Sniffed || q.source == RouteSource::DnsCache ||
         q.source == RouteSource::RawIp) &&
        (fallback || kind == "Match") && geo.geoip_contains(q.address.to_v4().to_uint())) {
        TLOG_WARN(kRouterLog,
                  "[ROUTE] cn_ip_proxy_fallback {} {}:{} dom={} src={} rule#{} ({}) geoip_loaded={}",
                  route_network_name(q.network), address, q.port, host_text(q), route_source_name(q.source),
                  d.rule, kind, geo.geoip_loaded());
    }

    if (q.source == RouteSource::DnsCache && proxy) bump(counters.route_dnscache_proxy);
    if (q.source == RouteSource::RawIp && proxy) bump(counters.route_rawip_proxy);
    if (q.source == RouteSource::RawIp && d.action == RouteAction::Direct) bump(counters.route_rawip_direct);

    // The turn is taken last: were it tested earlier, a query that does not qualify could use up
    // the second's only sample.
    if (proxy && v4 && (q.source == RouteSource::DnsCache || q.source == RouteSource::RawIp) &&
        take_sample_turn(counters)) {
        const std::uint32_t a = q.address.to_v4().to_uint();
        TLOG_INFO(kRouterLog,
                  "[ROUTE] domainless_proxy_sample {} {}:{} prov={} dom={} rule#{} ({}) geoip_cn={} "
                  "geoip_loaded={}",
                  route_network_name(q.network), address, q.port,
                  q.source == RouteSource::DnsCache ? "dnscache" : "raw", host_text(q), d.rule, kind,
                  geo.geoip_contains(a), geo.geoip_loaded());
    }
}

// Routes a name together with an address as if a reverse DNS lookup had found it. It answers only
// if the router has a final index equal to first_rule; otherwise the result is empty and no rule
// is read.
std::optional<RouteDecision> route_dns_name(const Router& router, std::string_view name, Ipv4 address,
                                            std::uint64_t first_rule) {
    if (!router.final_index() || *router.final_index() != first_rule) return std::nullopt;
    RouteQuery q;
    q.host = std::string(name);
    q.domain = normalize_domain(name);
    q.port = 0;
    q.address = address;
    q.network = RouteNetwork::Tcp;
    q.source = RouteSource::DnsCache;
    return route(router, q);
}

RouterSlot::RouterSlot(std::shared_ptr<const GeoLookup> geo) : geo_(geo ? std::move(geo) : no_geo_sets()) {}

// Returns the installed router, building the default one on first need. The usual case takes only
// the shared lock.
std::shared_ptr<const Router> RouterSlot::current() const {
    {
        std::shared_lock lock(mu_);
        if (router_) return router_;
    }
    std::unique_lock lock(mu_);
    // Tested again because another thread may have set the router between the two locks.
    if (!router_) router_ = default_router(geo_);
    return router_;
}

void RouterSlot::install(std::shared_ptr<const Router> router) {
    // Locals are destroyed in reverse order, so declaring this before the lock lets a last
    // reference run the old router's destructor without holding up readers.
    std::shared_ptr<const Router> outgoing;  // released after the lock
    std::unique_lock lock(mu_);
    outgoing = std::exchange(router_, std::move(router));
}

}  // namespace tessel::engine
