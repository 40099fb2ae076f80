/*
 * Checks how a configuration turns into the routing state in force: the loaded rule sets, the
 * router in its slot, the fake-IP pool's state file, the DNS answer cache and the resolver
 * addresses. The fixture gives one profile a store, slot, pool and cache of its own, so a test can
 * call apply() and then read them directly or route a query through the slot. Order matters within
 * a test, because generations, cache entries and recorded fallback lists carry over from one
 * apply() to the next. The last test uses apply_engine_config() and the process-wide objects
 * instead, so its effects outlive it.
 */
#include "engine/routing_profile.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/dns.hpp"
#include "engine/rule_set_geo.hpp"
#include "engine/rules.hpp"
#include "support/log_capture.hpp"
#include "test_values.hpp"

namespace tessel::engine {
namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;

// Adjacent literals are joined here, so BRENLOW_SOURCE_DIR has to expand to a string literal.
const fs::path kData = BRENLOW_SOURCE_DIR "/data";

config::RuleDef rule_def(std::string type, std::string value, std::string action) {
    return config::RuleDef{std::move(type), std::move(value), std::move(action), std::nullopt, std::nullopt};
}

// A profile over instances of its own, with copies of the shipped rule sets in a fresh folder.
class RoutingProfileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep test processes that run at the same time out of one
        // another's folders. A folder left behind under a reused id is removed before the new one
        // is made.
        dir = fs::temp_directory_path() / ("routing-profile-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        geosite = dir / "geosite-cn.mrs";
        geoip = dir / "geoip-cn.mrs";
        fs::copy_file(kData / "geosite-cn.mrs", geosite);
        fs::copy_file(kData / "geoip-cn.mrs", geoip);
        // Log checks count lines, so lines from earlier tests must not be in the buffer.
        LogCapture::clear();
    }
    void TearDown() override { fs::remove_all(dir); }

    config::Config rule_config() const {
        config::Config c;
        c.routing_mode = "rule";
        c.geosite_srs_path = geosite.string();
        c.geoip_srs_path = geoip.string();
        c.fakeip_state_path = (dir / "fakeip-state.json").string();
        return c;
    }

    // Routes through whatever router the slot holds at the time of the call, so the same query can
    // be repeated after an apply(). Without a domain, host and domain stay empty; with one, host
    // keeps the text as given and domain gets the normalised form.
    RouteDecision decide(RouteSource source, const char* address, const char* domain = nullptr) const {
        RouteQuery q;
        if (domain) {
            q.host = domain;
            q.domain = normalize_domain(domain);
        }
        q.port = 443;
        q.address = boost::asio::ip::make_address(address);
        q.source = source;
        return route(*current_router(slot), q);
    }
    RouteDecision decide_name(const char* name) const {
        return decide(RouteSource::DomainOnly, "0.0.0.0", name);
    }
    RouteDecision decide_ip(const char* address) const { return decide(RouteSource::RawIp, address); }

    static std::size_t logged(std::string_view needle) { return LogCapture::lines_with(needle).size(); }

    // Declaration order counts: slot is initialised from store, and profile from everything above
    // it. Members are destroyed in reverse, so profile goes before the objects it was given.
    fs::path dir, geosite, geoip;
    srs::RuleSetStore store{"192.0.2.53:53"};
    RouterSlot slot{rule_set_geo(store)};
    FakeIpPool pool;
    DnsAnswerCache cache;
    // Gets one entry for each call of set_fallback_dns, so its size also shows whether an apply()
    // touched the fallback resolvers at all.
    std::vector<std::vector<std::string>> fallback_lists;
    RoutingProfile profile{RoutingTargets{
        .store = store,
        .router_slot = slot,
        .geo = rule_set_geo(store),
        .fakeip = pool,
        .answer_cache = cache,
        .set_fallback_dns =
            [this](std::vector<std::string> list) { fallback_lists.push_back(std::move(list)); },
        .default_domestic_dns = "192.0.2.53:53",
    }};
};

TEST(RoutingModeOf, ExplicitModeWinsOtherwiseRuleInputsDecide) {
    struct Case {
        const char* routing_mode;
        const char* geosite;
        bool extra_rule;
        std::string_view expected;
    };
    // An explicit mode is compared without surrounding blanks or case, and beats the rule inputs:
    // " Global\t" gives global despite a path and a rule. Unknown text such as "auto" counts as no
    // mode, and then a path or a rule is enough for rule mode.
    const Case cases[] = {
        {" Global\t", "site.mrs", true, "global"},
        {"RULE ", "", false, "rule"},
        {"", "", false, "global"},
        {"auto", "", false, "global"},
        {"", "site.mrs", false, "rule"},
        {"", " ", false, "rule"},  // the paths count as written
        {"", "", true, "rule"},
    };
    for (const auto& c : cases) {
        config::Config cfg;
        cfg.routing_mode = c.routing_mode;
        cfg.geosite_srs_path = c.geosite;
        if (c.extra_rule) cfg.extra_rules.push_back(rule_def("match", "", "proxy"));
        EXPECT_EQ(routing_mode_of(cfg), c.expected) << "'" << c.routing_mode << "' '" << c.geosite << "'";
    }
}

TEST_F(RoutingProfileTest, ShippedRuleSetsDecideInRuleModeAndGlobalModeProxiesAll) {
    config::Config rule = rule_config();
    // both.test is listed here with reject and among the subscription rules with direct, so the
    // decision shows which list is searched first.
    rule.extra_rules = {rule_def("domain_suffix", "blocked.test", "reject"),
                        rule_def("domain_suffix", "both.test", "reject")};
    rule.subscription_rules = {rule_def("domain_suffix", "both.test", "direct"),
                               rule_def("no_such_type", "x", "direct")};

    // The generation starts at 1, and the last value tells whether this call installed anything.
    // The definition of type no_such_type does not make the apply fail.
    ASSERT_EQ(profile.apply(rule, true, "console_start"), (AppliedProfile{"rule", 1, true}));
    EXPECT_TRUE(profile.geosite_loaded());
    EXPECT_TRUE(profile.geoip_loaded());
    EXPECT_EQ(decide_name("baidu.com").action, D);
    EXPECT_EQ(decide_name("news.qq.com").action, D);
    EXPECT_EQ(decide_name("www.google.com").action, P);
    EXPECT_EQ(decide_name("a.blocked.test").action, R);  // extra rule
    EXPECT_EQ(decide_name("www.both.test").action, D);   // subscription rules come first
    EXPECT_EQ(decide_ip("223.5.5.5").action, D);         // geoip
    EXPECT_EQ(decide_ip("1.1.1.1").action, P);
    EXPECT_EQ(decide_ip("192.168.1.10").action, D);

    config::Config global = rule;
    global.routing_mode = "global";
    ASSERT_EQ(profile.apply(global, false, "console_switch"), (AppliedProfile{"global", 2, true}));
    EXPECT_FALSE(profile.geosite_loaded());
    EXPECT_FALSE(profile.geoip_loaded());
    EXPECT_EQ(store.geosite_path(), "");
    const auto router = current_router(slot);
    // Global mode keeps the built-in prefix and adds one catch-all, so neither the cn rules nor
    // the configured ones are in the router.
    EXPECT_EQ(router->rules().size(), builtin_prefix_rules().size() + 1);
    EXPECT_EQ(router->rules().back(), Rule::match(P));
    EXPECT_EQ(decide_name("baidu.com").action, P);
    EXPECT_EQ(decide_name("a.blocked.test").action, P);  // rules are ignored in global mode
    EXPECT_EQ(decide_ip("223.5.5.5").action, P);
    EXPECT_EQ(decide_ip("192.168.1.10").action, D);  // built-in prefix stays
    // installed() describes the state in force rather than a call, so its last value is false even
    // right after a change.
    EXPECT_EQ(profile.installed(), (AppliedProfile{"global", 2, false}));

    // Global mode dropped both sets, so going back has to read the files again; that is the second
    // geosite load counted in the log below.
    ASSERT_EQ(profile.apply(rule, false, "console_switch"), (AppliedProfile{"rule", 3, true}));
    EXPECT_EQ(decide_ip("223.5.5.5").action, D);
    EXPECT_EQ(decide_name("baidu.com").action, D);

    // The rule counts are of definitions as configured: subscription_rules=2 includes the one that
    // does not compile. In global mode they are reported as 0 although the configuration still
    // holds them.
    if (LogCapture::active()) {
        EXPECT_EQ(logged("[routing] profile applied generation=1 mode=rule reason=console_start geosite=true "
                         "geoip=true extra_rules=2 subscription_rules=2"),
                  1u);
        EXPECT_EQ(
            logged("[routing] profile applied generation=2 mode=global reason=console_switch geosite=false "
                   "geoip=false extra_rules=0 subscription_rules=0"),
            1u);
        EXPECT_EQ(logged("[MRS] Loaded geosite domain matcher from " + geosite.string()), 2u);
        // This one line comes from the global apply, which runs without paths; both rule applies
        // had a geoip path.
        EXPECT_EQ(logged("[MRS] no geoip path - rule mode degraded to proxy-all (sniffer disabled)"), 1u);
    }
}

TEST_F(RoutingProfileTest, UnchangedInputsChangeNothingUnlessForced) {
    config::Config c = rule_config();
    c.system_dns_fallback = {"10.0.0.1"};
    ASSERT_EQ(profile.apply(c, false, "service_init"), (AppliedProfile{"rule", 1, true}));
    const auto first_router = current_router(slot);
    ASSERT_EQ(fallback_lists.size(), 1u);
    dns_cache_insert(cache, "kept.test", ip("203.0.113.7"), true, 300);
    // Drops the lines of the first apply, so that the check for no "[routing]" lines covers the
    // repeated one alone.
    LogCapture::clear();

    // The files are gone: only the short cut can succeed.
    fs::remove(geosite);
    fs::remove(geoip);
    EXPECT_EQ(profile.apply(c, false, "service_switch"), (AppliedProfile{"rule", 1, false}));
    // Compares pointers: the short cut must leave the same router object in the slot, not build an
    // equal one.
    EXPECT_EQ(current_router(slot), first_router);
    EXPECT_EQ(dns_cache_get(cache, "kept.test"), ip("203.0.113.7"));
    EXPECT_EQ(fallback_lists.size(), 1u);
    if (LogCapture::active()) {
        EXPECT_EQ(logged("[routing]"), 0u);
    }
    // Nor does it leave the pool on another file.
    load_fakeip_state(pool, dir / "elsewhere.json");
    // The inputs are unchanged, so the generation stays 1, yet the call still moves the pool back
    // to the configured state file.
    EXPECT_EQ(profile.apply(c, false, "service_switch"), (AppliedProfile{"rule", 1, false}));
    EXPECT_EQ(pool.state_path(), dir / "fakeip-state.json");

    // A new domestic resolver alone rebuilds the profile from the sets already held.
    c.domestic_dns = "198.51.100.1:53";
    // Both files are still missing here, so success proves that an unforced apply with the same
    // paths does not read them again.
    ASSERT_EQ(profile.apply(c, false, "service_switch"), (AppliedProfile{"rule", 2, true}));
    EXPECT_EQ(store.domestic_dns(), "198.51.100.1:53");
    EXPECT_NE(current_router(slot), first_router);
    EXPECT_EQ(decide_name("baidu.com").action, D);
    // A new generation empties the answer cache, since answers obtained under the previous profile
    // may no longer fit.
    EXPECT_EQ(dns_cache_get(cache, "kept.test"), std::nullopt);
    if (LogCapture::active()) {
        EXPECT_EQ(logged("[DNS] DNS_ANSWER_CACHE cleared reason=service_switch entries=1"), 1u);
    }

    // Forced, the files are read again.
    const auto failed = profile.apply(c, true, "service_set_profile");
    // An unforced call with this configuration would have taken the short cut; force skips it and
    // runs into the missing geosite file.
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("failed to load geosite " + geosite.string() + ": "))
        << failed.error();

    fs::copy_file(kData / "geosite-cn.mrs", geosite);
    fs::copy_file(kData / "geoip-cn.mrs", geoip);
    LogCapture::clear();
    // The failed attempt used up no generation, so this one is 3 and not 4.
    ASSERT_EQ(profile.apply(c, true, "service_set_profile"), (AppliedProfile{"rule", 3, true}));
    if (LogCapture::active()) {
        EXPECT_EQ(logged("[MRS] Loaded geoip range matcher: "), 1u);
        // The cache was emptied by generation 2 and nothing was inserted since, hence the skipped
        // clear with entries=0.
        EXPECT_EQ(logged("[DNS] DNS_ANSWER_CACHE clear skipped reason=service_set_profile entries=0"), 1u);
    }

    // An empty domestic resolver goes back to the built-in one; an empty fallback list keeps the
    // one in force.
    c.domestic_dns.clear();
    c.system_dns_fallback.clear();
    ASSERT_EQ(profile.apply(c, false, "service_switch"), (AppliedProfile{"rule", 4, true}));
    EXPECT_EQ(store.domestic_dns(), "192.0.2.53:53");
    // The three entries come from generations 1, 2 and 3. The failed apply added none, and neither
    // did generation 4 with its empty list.
    EXPECT_EQ(fallback_lists,
              (std::vector<std::vector<std::string>>{{"10.0.0.1"}, {"10.0.0.1"}, {"10.0.0.1"}}));

    // Lists that join to the same text are still different inputs.
    c.system_dns_fallback = {"10.0.0.1", "10.0.0.2"};
    ASSERT_TRUE(profile.apply(c, false, "service_switch"));
    c.system_dns_fallback = {"10.0.0.1\", \"10.0.0.2"};
    EXPECT_EQ(profile.apply(c, false, "service_switch"), (AppliedProfile{"rule", 6, true}));
}

TEST_F(RoutingProfileTest, FailedApplyKeepsSetsRouterAndFakeIpState) {
    const config::Config good = rule_config();
    ASSERT_TRUE(profile.apply(good, true, "console_start"));
    fakeip_allocate(pool, "before.test");
    const auto router = current_router(slot);
    dns_cache_insert(cache, "kept.test", ip("203.0.113.7"), true, 300);

    // The next profile's state file already holds a name.
    const fs::path other_state = dir / "other-state.json";
    {
        FakeIpPool seed;
        load_fakeip_state(seed, other_state);
        fakeip_allocate(seed, "other.test");
        fakeip_persist(seed, true);
    }
    const fs::path corrupt = dir / "corrupt.mrs";
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // apply() reads it.
    std::ofstream(corrupt, std::ios::binary) << "MRS but not really a rule set";

    struct Case {
        fs::path geosite, geoip;
        std::string error_prefix;
    };
    // The first case matters most: geosite loads and geoip then fails, so a set installed as soon
    // as it was read would leave the store with a mixed pair.
    const Case cases[] = {
        {geosite, dir / "missing.mrs", "failed to load geoip " + (dir / "missing.mrs").string() + ": "},
        {corrupt, geoip, "failed to load geosite " + corrupt.string() + ": "},
        {dir / "missing.mrs", geoip, "failed to load geosite " + (dir / "missing.mrs").string() + ": "},
    };
    for (const auto& c : cases) {
        config::Config bad = good;
        bad.geosite_srs_path = c.geosite.string();
        bad.geoip_srs_path = c.geoip.string();
        bad.fakeip_state_path = other_state.string();
        bad.system_dns_fallback = {"10.0.0.1"};
        // Both ways must fail alike, and repeating a failed configuration must not pass for an
        // unchanged one.
        for (const bool force : {false, true}) {
            const auto outcome = profile.apply(bad, force, "console_set_profile");
            ASSERT_FALSE(outcome);
            EXPECT_TRUE(outcome.error().starts_with(c.error_prefix)) << outcome.error();

            EXPECT_EQ(pool.state_path(), dir / "fakeip-state.json");
            EXPECT_EQ(fakeip_lookup(pool, ip("198.18.0.2")), "before.test");
            EXPECT_EQ(store.geosite_path(), geosite.string());
            EXPECT_EQ(store.geoip_path(), geoip.string());
            EXPECT_TRUE(store.geosite_loaded() && store.geoip_loaded());
            EXPECT_EQ(current_router(slot), router);
            EXPECT_EQ(profile.installed(), (AppliedProfile{"rule", 1, false}));
            EXPECT_EQ(dns_cache_get(cache, "kept.test"), ip("203.0.113.7"));
            // The first apply had no fallback list to hand over, so an entry here could only come
            // from a failed attempt.
            EXPECT_TRUE(fallback_lists.empty());
        }
    }
    EXPECT_EQ(decide_name("baidu.com").action, D);

    // Once the sets load, the pool switches files: the outgoing one keeps its name, the incoming
    // one's names are back.
    config::Config next = good;
    // The blanks around the path must be trimmed, or the pool would report a different state path.
    next.fakeip_state_path = " " + other_state.string() + "\n";
    ASSERT_EQ(profile.apply(next, false, "console_set_profile"), (AppliedProfile{"rule", 2, true}));
    EXPECT_EQ(pool.state_path(), other_state);
    EXPECT_EQ(fakeip_lookup(pool, ip("198.18.0.2")), "other.test");
    // The test never persists this pool itself, so finding the name proves that the switch wrote
    // the outgoing state first.
    std::ifstream in(dir / "fakeip-state.json");
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(in), {}).find("before.test"), std::string::npos);
}

TEST_F(RoutingProfileTest, ExplicitRuleModeNeedsBothPathsBeforeAnythingChanges) {
    ASSERT_TRUE(profile.apply(rule_config(), true, "console_start"));
    const auto router = current_router(slot);

    config::Config c = rule_config();
    c.routing_mode = " Rule ";
    // A blank path counts as absent here, while routing_mode_of() takes a blank geosite path as
    // present when no mode is given.
    c.geoip_srs_path = "  ";
    c.fakeip_state_path = (dir / "elsewhere.json").string();
    const auto outcome = profile.apply(c, true, "console_set_profile");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "rule mode requires geosite_srs_path and geoip_srs_path");
    EXPECT_EQ(pool.state_path(), dir / "fakeip-state.json");
    EXPECT_EQ(current_router(slot), router);

    // Without an explicit mode, rules alone mean rule mode, with no sets to consult.
    config::Config implied;
    implied.extra_rules = {rule_def("domain_suffix", "blocked.test", "reject")};
    ASSERT_EQ(profile.apply(implied, false, "console_switch"), (AppliedProfile{"rule", 2, true}));
    // loaded() is true although neither set is present, so it must not be read as a sign that
    // geosite or geoip rules can match.
    EXPECT_TRUE(store.loaded());
    EXPECT_FALSE(store.geosite_loaded() || store.geoip_loaded());
    // A configuration without a state path detaches the pool from its former file.
    EXPECT_EQ(pool.state_path(), std::nullopt);
    EXPECT_EQ(decide_name("x.blocked.test").action, R);
    EXPECT_EQ(decide_name("baidu.com").action, P);
    if (LogCapture::active()) {
        EXPECT_EQ(logged("[MRS] no geosite path - rule mode degraded to proxy-all (no domain hints)"), 1u);
    }
}

// The process's profile feeds the process's store, router and resolver.
TEST(ProcessRoutingProfile, InstallsIntoTheProcessState) {
    // Holds only while no earlier test in the same process has applied a configuration with
    // another domestic resolver.
    EXPECT_EQ(rule_set_store().domestic_dns(), dns_settings().default_primary());

    config::Config c;
    c.routing_mode = "rule";
    c.geosite_srs_path = (kData / "geosite-cn.mrs").string();
    c.geoip_srs_path = (kData / "geoip-cn.mrs").string();
    c.domestic_dns = "198.51.100.1:53";
    c.system_dns_fallback = {"10.9.8.7", ""};
    const auto applied = apply_engine_config(c, true, "console_start");
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(applied->mode, "rule");
    EXPECT_TRUE(geoip_loaded() && geosite_loaded());
    EXPECT_EQ(rule_set_store().domestic_dns(), "198.51.100.1:53");
    EXPECT_EQ(primary_dns_server(dns_resolver()), "198.51.100.1:53");
    EXPECT_EQ(fallback_dns(dns_resolver()), std::vector<std::string>{"10.9.8.7:53"});
    RouteQuery q;
    q.address = boost::asio::ip::make_address("223.5.5.5");
    EXPECT_EQ(route(*current_router(router_slot()), q).action, D);

    c.routing_mode = "global";
    c.domestic_dns.clear();
    c.system_dns_fallback.clear();
    const auto global = apply_engine_config(c, false, "console_switch");
    ASSERT_TRUE(global) << global.error();
    // The generation is compared with the previous one and not with a fixed number, since the
    // process-wide counter may already have moved.
    EXPECT_EQ(*global, (AppliedProfile{"global", applied->generation + 1, true}));
    EXPECT_FALSE(geoip_loaded() || geosite_loaded());
    EXPECT_EQ(rule_set_store().domestic_dns(), dns_settings().default_primary());
    // As with the fixture's profile, an empty list leaves the previous fallback servers in force,
    // whereas the cleared domestic resolver returns to its default.
    EXPECT_EQ(fallback_dns(dns_resolver()), std::vector<std::string>{"10.9.8.7:53"});
    EXPECT_EQ(route(*current_router(router_slot()), q).action, P);
    EXPECT_EQ(routing_profile().installed(), (AppliedProfile{"global", global->generation, false}));
}

}  // namespace
}  // namespace tessel::engine
