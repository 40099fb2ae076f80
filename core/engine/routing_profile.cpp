/*
 * Turns a configuration into live routing state and records what was installed. apply() settles
 * the mode, prepares the fake-IP state and renders the routing inputs as a text key. If the key
 * differs from the installed one, or under force, it settles the rule sets, installs a new router
 * and clears the answer cache. The steps that can return an error come before the installs, and
 * key, mode and generation are recorded last. apply_mu_ orders the applies; state_mu_ guards only
 * those three fields. The functions at the end create and wire the process-wide objects.
 */
#include "engine/routing_profile.hpp"

#include <optional>
#include <utility>

#include "engine/dns.hpp"
#include "engine/dns_settings.hpp"
#include "engine/log_targets.hpp"
#include "engine/rule_set_geo.hpp"
#include "engine/rules.hpp"
#include "engine/unicode_text.hpp"
#include "runtime/log.hpp"

namespace tessel::engine {
namespace {

constexpr std::string_view kRoutingLog = "tessel::routing";

std::string trimmed_lower(std::string_view text) {
    return ascii_lower(trim_unicode_space(text));
}

bool is_blank(std::string_view text) {
    return trim_unicode_space(text).empty();
}

// Each text quoted with its quotes and backslashes escaped, so that no two different lists
// give the same rendering.
void append_text_list(std::string& out, const std::vector<std::string>& texts) {
    out += '[';
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : texts[i]) {
            // Unescaped, the single text a", "b and the two texts a and b would both render as
            // ["a", "b"]; escaped, the single text becomes ["a\", \"b"].
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += ']';
}

// Every routing input of the (already mode-adjusted) configuration, texts as written.
std::string profile_key(const config::Config& c, std::string_view mode) {
    // apply() skips the install when this text equals the installed one, so a routing input left
    // out here could change unnoticed.
    std::string key;
    key.reserve(256);
    key += "mode=";
    key += mode;
    key += "|routing_mode=";
    key += c.routing_mode;
    key += "|geosite=";
    key += c.geosite_srs_path;
    key += "|geoip=";
    key += c.geoip_srs_path;
    key += "|fakeip=";
    key += c.fakeip_state_path;
    key += "|dns=";
    key += c.domestic_dns;
    key += "|fallback=";
    append_text_list(key, c.system_dns_fallback);
    key += "|extra=";
    key += ruledef_list_debug_text(c.extra_rules);
    key += "|sub=";
    key += ruledef_list_debug_text(c.subscription_rules);
    return key;
}

}  // namespace

// The result views a string literal, so it outlives the local copy. An unrecognised mode text is
// treated like an empty one: the paths and rules decide.
std::string_view routing_mode_of(const config::Config& config) {
    const std::string mode = trimmed_lower(config.routing_mode);
    if (mode == "global") return "global";
    if (mode == "rule") return "rule";
    const bool wants_rules = !config.geosite_srs_path.empty() || !config.geoip_srs_path.empty() ||
                             !config.extra_rules.empty() || !config.subscription_rules.empty();
    return wants_rules ? "rule" : "global";
}

RoutingProfile::RoutingProfile(RoutingTargets targets) : targets_(std::move(targets)) {
    if (!targets_.geo) targets_.geo = rule_set_geo(targets_.store);
}

ApplyOutcome RoutingProfile::apply(const config::Config& config, bool force, std::string_view reason) {
    std::lock_guard apply_lock(apply_mu_);

    const std::string_view mode = routing_mode_of(config);
    // Only an explicit rule mode demands both paths; a mode inferred from one path or from rules
    // alone passes here.
    if (trimmed_lower(config.routing_mode) == "rule" &&
        (is_blank(config.geosite_srs_path) || is_blank(config.geoip_srs_path)))
        return std::unexpected(std::string("rule mode requires geosite_srs_path and geoip_srs_path"));

    // Read now, installed only once nothing can fail any more: a failed apply must leave the pool
    // on the state file it had.
    std::optional<PreparedFakeIpState> fakeip_state =
        prepare_fakeip_state(targets_.fakeip, fakeip_state_path_of(config.fakeip_state_path));

    config::Config inputs = config;
    // Dropped before the key is built, so editing a path or rule that global mode does not use
    // leaves the key equal.
    if (mode == "global") {
        inputs.geosite_srs_path.clear();
        inputs.geoip_srs_path.clear();
        inputs.extra_rules.clear();
        inputs.subscription_rules.clear();
    }
    std::string key = profile_key(inputs, mode);

    if (!force) {
        std::optional<AppliedProfile> unchanged;
        {
            std::shared_lock lock(state_mu_);
            // A built key starts with mode= while key_ starts empty, so the first apply never
            // matches.
            if (key == key_) unchanged = AppliedProfile{mode_, generation_, false};
        }
        if (unchanged) {
            // Only when the pool was moved off the profile's file behind its back.
            if (fakeip_state) install_fakeip_state(targets_.fakeip, std::move(*fakeip_state));
            return *unchanged;
        }
    }

    std::string domestic_dns =
        inputs.domestic_dns.empty() ? targets_.default_domestic_dns : inputs.domestic_dns;
    srs::RuleSetStore& store = targets_.store;
    // force bypasses this shortcut and reads the files again, since their contents may have
    // changed under the same paths. Sets that are kept are still handed this configuration's
    // domestic resolver.
    const bool keep_sets = !force && store.holds(inputs.geosite_srs_path, inputs.geoip_srs_path) &&
                           store.keep_sets(inputs.geosite_srs_path, inputs.geoip_srs_path, domestic_dns);
    if (!keep_sets) {
        auto sets = srs::load_rule_sets(inputs.geosite_srs_path, inputs.geoip_srs_path, targets_.limits);
        // The last failure exit: the store, the router and the fake-IP state are replaced only
        // after the load has succeeded.
        if (!sets) return std::unexpected(std::move(sets.error().text));
        store.replace(std::move(*sets), std::move(domestic_dns));
    }

    if (fakeip_state) install_fakeip_state(targets_.fakeip, std::move(*fakeip_state));

    // A rule that does not compile is skipped with a warning and does not fail the apply.
    const std::vector<Rule> extra = parse_rules(inputs.extra_rules);
    const std::vector<Rule> subscription = parse_rules(inputs.subscription_rules);
    const std::string_view built_mode = routing_mode_of(inputs);
    // The global base is one Match rule without the cn rules build_router() looks for, so its
    // router has no final index and route_dns_name() gives none.
    const std::vector<Rule> base =
        built_mode == "rule" ? default_base_rules() : std::vector<Rule>{Rule::match(RouteAction::Proxy)};
    targets_.router_slot.install(
        build_router(builtin_prefix_rules(), subscription, extra, base, targets_.geo));

    if (!inputs.system_dns_fallback.empty() && targets_.set_fallback_dns)
        targets_.set_fallback_dns(inputs.system_dns_fallback);

    // Cleared only after the new sets, router and fallback servers are in place; an earlier clear
    // would let answers obtained under the old profile fill the cache again.
    const std::size_t cleared = dns_cache_clear(targets_.answer_cache);
    if (cleared > 0)
        TLOG_INFO(kDnsLog, "[DNS] DNS_ANSWER_CACHE cleared reason={} entries={}", reason, cleared);
    else
        TLOG_DEBUG(kDnsLog, "[DNS] DNS_ANSWER_CACHE clear skipped reason={} entries=0", reason);

    // fetch_add returns the old value, so the first install gets 1 and 0 keeps meaning that
    // nothing was applied. Failed and unchanged applies have returned by now and use up no number.
    const std::uint64_t generation = generations_.fetch_add(1, std::memory_order_relaxed) + 1;
    {
        // One lock for all three, so that installed() cannot pair a mode with another apply's
        // generation.
        std::unique_lock lock(state_mu_);
        key_ = std::move(key);
        mode_ = std::string(built_mode);
        generation_ = generation;
    }

    TLOG_INFO(kRoutingLog,
              "[routing] profile applied generation={} mode={} reason={} geosite={} geoip={} extra_rules={} "
              "subscription_rules={}",
              generation, built_mode, reason, !inputs.geosite_srs_path.empty(),
              !inputs.geoip_srs_path.empty(), inputs.extra_rules.size(), inputs.subscription_rules.size());
    return AppliedProfile{std::string(built_mode), generation, true};
}

AppliedProfile RoutingProfile::installed() const {
    std::shared_lock lock(state_mu_);
    return AppliedProfile{mode_, generation_, false};
}

bool RoutingProfile::geoip_loaded() const {
    return targets_.store.geoip_loaded();
}

bool RoutingProfile::geosite_loaded() const {
    return targets_.store.geosite_loaded();
}

namespace {

std::shared_ptr<const GeoLookup> process_geo() {
    static const std::shared_ptr<const GeoLookup>* geo =
        new std::shared_ptr<const GeoLookup>(rule_set_geo(rule_set_store()));
    return *geo;
}

}  // namespace

// Never destroyed: routers and lookups may still run on other threads while the process exits.
srs::RuleSetStore& rule_set_store() {
    static srs::RuleSetStore* store = new srs::RuleSetStore(dns_settings().default_primary());
    return *store;
}

RouterSlot& router_slot() {
    static RouterSlot* slot = new RouterSlot(process_geo());
    return *slot;
}

RoutingProfile& routing_profile() {
    static RoutingProfile* profile = new RoutingProfile(RoutingTargets{
        .store = rule_set_store(),
        .router_slot = router_slot(),
        .geo = process_geo(),
        .fakeip = fakeip_pool(),
        .answer_cache = dns_answer_cache(),
        .set_fallback_dns =
            [](std::vector<std::string> servers) { set_fallback_dns(dns_resolver(), std::move(servers)); },
        .default_domestic_dns = dns_settings().default_primary(),
    });
    return *profile;
}

ApplyOutcome apply_engine_config(const config::Config& config, bool force, std::string_view reason) {
    return routing_profile().apply(config, force, reason);
}

// Asks the store directly, so a status query does not create the routing profile.
bool geoip_loaded() {
    return rule_set_store().geoip_loaded();
}

bool geosite_loaded() {
    return rule_set_store().geosite_loaded();
}

}  // namespace tessel::engine
