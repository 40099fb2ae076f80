#pragma once
// The router: an immutable, ordered rule list that decides Direct, Proxy or Reject for every
// connection, flow and DNS name, with a cache of recent domain-rule decisions.
//
// One decision: take current_router(slot), build the RouteQuery, route(), record_route() with
// the same Router and query, act on the action, let go of the Router.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "engine/decision_cache.hpp"
#include "engine/ipv4.hpp"
#include "engine/route_query.hpp"
#include "engine/rule.hpp"

namespace tessel::engine {

class Router {
  public:
    // `final_index`: the position of the final catch-all rule, when the rule list has one.
    Router(std::vector<Rule> rules, std::optional<std::uint64_t> final_index,
           std::shared_ptr<const GeoLookup> geo);
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    const std::vector<Rule>& rules() const { return rules_; }
    std::optional<std::uint64_t> final_index() const { return final_index_; }
    const GeoLookup& geo() const { return *geo_; }
    DecisionCache& cache() const { return cache_; }

  private:
    std::vector<Rule> rules_;
    std::optional<std::uint64_t> final_index_;
    std::shared_ptr<const GeoLookup> geo_;
    mutable DecisionCache cache_;
};

// Process-wide statistics of routing, read by the statistics snapshot.
struct RouteCounters {
    static constexpr std::size_t kRuleSlots = 64;

    std::array<std::atomic<std::uint64_t>, kRuleSlots> rule_hits{};      // ruleHits
    std::array<std::atomic<std::uint64_t>, kRuleSlots> dns_rule_hits{};  // dnsRuleHits
    std::atomic<std::uint64_t> route_reject{0};                          // routeReject
    std::atomic<std::uint64_t> route_dnscache_proxy{0};                  // routeDnscacheProxy
    std::atomic<std::uint64_t> route_rawip_proxy{0};                     // routeRawipProxy
    std::atomic<std::uint64_t> route_rawip_direct{0};                    // routeRawipDirect

    // Wall-clock milliseconds of the last "domainless_proxy_sample" line; not a statistic, so
    // reset() leaves it alone.
    std::atomic<std::uint64_t> last_sample_ms{0};

    void reset();
};

RouteCounters& route_counters();

// Never fails. IPv6 destinations are refused unless the query names only a domain; no rule
// deciding gives (Proxy, kFallbackRule).
RouteDecision route(const Router& router, const RouteQuery& query);

// Counts the decision and writes its log lines.
void record_route(const Router& router, const RouteQuery& query, RouteDecision decision,
                  RouteCounters& counters);

// The second decision for a DNS name whose first decision came from the final catch-all rule:
// the name routed again with its resolved address (source DnsCache). None when the router has
// no final rule or `first_rule` is not it.
std::optional<RouteDecision> route_dns_name(const Router& router, std::string_view name, Ipv4 address,
                                            std::uint64_t first_rule);

// The holder of the current Router. Readers take a reference and keep it for their decision; a
// swap affects only later readers, and the old Router goes with its last reference.
class RouterSlot {
  public:
    // The default router, used until the first install, sees `geo` too.
    explicit RouterSlot(std::shared_ptr<const GeoLookup> geo);
    RouterSlot(const RouterSlot&) = delete;
    RouterSlot& operator=(const RouterSlot&) = delete;

    std::shared_ptr<const Router> current() const;
    void install(std::shared_ptr<const Router> router);

  private:
    mutable std::shared_mutex mu_;
    mutable std::shared_ptr<const Router> router_;
    std::shared_ptr<const GeoLookup> geo_;
};

inline std::shared_ptr<const Router> current_router(const RouterSlot& slot) {
    return slot.current();
}

}  // namespace tessel::engine
