#pragma once
// The routing profile: the routing mode, geosite and geoip sets, rule list, fake-IP state file
// and fallback DNS servers that one configuration asks for, installed in one serialised step.
//
// An apply either installs the whole profile or, when a rule-set file cannot be read, changes
// nothing at all: the sets, the router, the fake-IP state, the fallback list, the answer cache
// and the installed profile stay as they were, so the same call can simply be repeated.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "engine/dns_answer_cache.hpp"
#include "engine/fakeip.hpp"
#include "engine/router.hpp"
#include "srs/content.hpp"
#include "srs/rule_set_store.hpp"

namespace tessel::engine {

// The profile now in force, as an apply reports it.
struct AppliedProfile {
    std::string mode;  // "rule" or "global"
    std::uint64_t generation = 0;
    bool changed = false;

    bool operator==(const AppliedProfile&) const = default;
};

// Success, or the error text the caller logs or replies with.
using ApplyOutcome = std::expected<AppliedProfile, std::string>;

// "global" or "rule" when `routing_mode` says so (blanks and case ignored); otherwise "rule"
// when the configuration names a rule-set file or a rule, else "global".
std::string_view routing_mode_of(const config::Config& config);

// What a profile is installed into. Every referenced object must outlive the profile.
struct RoutingTargets {
    srs::RuleSetStore& store;
    RouterSlot& router_slot;
    // What the routers built here consult; normally rule_set_geo(store).
    std::shared_ptr<const GeoLookup> geo;
    FakeIpPool& fakeip;
    DnsAnswerCache& answer_cache;
    // Receives a non-empty `system_dns_fallback`; a profile without one leaves the list alone.
    std::function<void(std::vector<std::string>)> set_fallback_dns;
    // The store's domestic resolver when the configuration names none.
    std::string default_domestic_dns;
    srs::LoadLimits limits{};
};

class RoutingProfile {
  public:
    explicit RoutingProfile(RoutingTargets targets);
    RoutingProfile(const RoutingProfile&) = delete;
    RoutingProfile& operator=(const RoutingProfile&) = delete;

    // Builds the profile of `config` and installs it. Without `force`, inputs equal to those of
    // the installed profile change nothing (changed = false, the installed generation). Calls
    // are serialised; one may block while it reads rule-set files, so asynchronous callers run
    // it on the blocking pool. `reason` appears only in log lines.
    ApplyOutcome apply(const config::Config& config, bool force, std::string_view reason);

    // The installed profile: "global" and generation 0 before the first apply.
    AppliedProfile installed() const;
    // Whether the store now holds a geoip / geosite set (the statistics' srsGeoipLoaded and
    // srsGeositeLoaded).
    bool geoip_loaded() const;
    bool geosite_loaded() const;

  private:
    RoutingTargets targets_;
    std::mutex apply_mu_;

    mutable std::shared_mutex state_mu_;
    std::string key_;
    std::string mode_{"global"};
    std::uint64_t generation_ = 0;

    std::atomic<std::uint64_t> generations_{0};
};

// The process's routing state, each created on first use and never destroyed. The store starts
// with the first built-in domestic resolver; the slot's routers consult the store.
srs::RuleSetStore& rule_set_store();
RouterSlot& router_slot();
// Installs into the two above, fakeip_pool(), dns_answer_cache() and the resolver's fallback list.
RoutingProfile& routing_profile();

// routing_profile().apply(...).
ApplyOutcome apply_engine_config(const config::Config& config, bool force, std::string_view reason);
bool geoip_loaded();
bool geosite_loaded();

}  // namespace tessel::engine
