/*
 * Checks the statistics snapshot without a running service: a fixture owns one set of counters and
 * a settable clock, binds them into the snapshot's sources, and each test changes counters, takes
 * a snapshot and reads the resulting JSON by key. Two tests skip the JSON for part or all of their
 * work and drive the rate sample and the pressure age directly. A snapshot is not a pure read,
 * because taking one may advance the stored rate sample, so the number of snapshots and the clock
 * value at each of them are part of what the rate and reset tests check.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <boost/json.hpp>

#include "tessel/control/http_server.hpp"
#include "tessel/stats/stats.hpp"

namespace {

namespace json = boost::json;
using namespace tessel;

constexpr std::uint64_t kNow = 1'700'000'000'000;

// A snapshot's sources made of counters of its own, with fixed answers for the rest.
struct Fixture {
    // The sources below refer to these members and the clock lambda captures this, so a Fixture
    // has to stay where it was built.
    ProxyCounters traffic;
    StatsCounters counters;
    engine::tun::TunCounters tun;
    engine::RouteCounters routes;
    engine::SniffCounters sniff;
    engine::TunDnsCounters tun_dns;
    ovra2::EntryRaceCounters race;
    std::atomic<std::int64_t> anytls_sessions{0};
    std::atomic<std::int64_t> anytls_streams{0};
    // Tests move this by hand; rates change only when it has gone forward by at least 500 ms
    // between two snapshots.
    std::uint64_t now = kNow;
    StatsSources sources{.traffic = traffic,
                         .counters = counters,
                         .tun = tun,
                         .routes = routes,
                         .sniff = sniff,
                         .tun_dns = tun_dns,
                         .entry_race = race,
                         .anytls_sessions = anytls_sessions,
                         .anytls_streams = anytls_streams,
                         .pools = [] { return std::vector<std::pair<std::string, std::uint64_t>>{}; },
                         .log_ring = [] { return log::LogRingStats{}; },
                         .fakeip_entries = [] { return std::size_t{0}; },
                         .geoip_loaded = [] { return false; },
                         .geosite_loaded = [] { return false; },
                         .wall_ms = [this] { return now; },
                         .memory =
                             [] {
                                 // 1 MiB in use, a peak of 2 MiB and 8 GiB available, which the
                                 // snapshot reports as 1.0, 2.0 and 8192.0.
                                 return std::optional<ProcessMemory>(ProcessMemory{1 << 20, 2 << 20});
                             },
                         .available_memory = [] { return std::optional<std::uint64_t>(8ull << 30); }};

    json::object snap() { return stats_snapshot(sources); }
};

TEST(StatsSnapshot, HasEveryMemberWithItsTypeAndSerialisesInKeyOrder) {
    Fixture f;
    f.sources.pools = ovra2::ovra2_pool_statistics;  // no pool in this process: every figure 0
    auto s = f.snap();
    EXPECT_EQ(s.size(), 179u);

    EXPECT_TRUE(s.at("conns").is_int64());
    EXPECT_TRUE(s.at("trackedBufBytes").is_int64());
    // With no stall recorded the age has to be -1, since 0 would read as a stall at this very
    // moment and count as pressure.
    EXPECT_EQ(s.at("tunTcpWriteLastPressureAgeMs"), -1);
    EXPECT_EQ(s.at("tunIngressLastPressureAgeMs"), -1);
    EXPECT_TRUE(s.at("tx").is_uint64());
    EXPECT_TRUE(s.at("apiAuthRefused").is_uint64());
    EXPECT_TRUE(s.at("lastErr").is_string());
    EXPECT_TRUE(s.at("dlMbps").is_double());
    EXPECT_TRUE(s.at("srsGeoipLoaded").is_bool());
    EXPECT_EQ(s.at("ruleHits").as_array().size(), 64u);
    EXPECT_EQ(s.at("dnsRuleHits").as_array().size(), 64u);
    EXPECT_EQ(s.at("fakeIpSlots"), 65536u);
    EXPECT_EQ(s.at("lastFirstByteStall"), "");
    for (const char* key :
         {"ovra2Pools", "ovra2TcpPools", "ovra2UotPools", "ovra2PoolTargetIdle", "ovra2UotPoolIdle"})
        EXPECT_EQ(s.at(key), 0u) << key;
    EXPECT_EQ(s.at("physFootprint"), 1.0);
    EXPECT_EQ(s.at("peakMB"), 2.0);
    EXPECT_EQ(s.at("availMB"), 8192.0);

    // A Boost.JSON object keeps insertion order, so the sorting is checked on the serialised text;
    // the quotes in the search keep a key from matching inside a longer one.
    const auto text = json_sorted(s);
    EXPECT_LT(text.find("\"availMB\""), text.find("\"conns\""));
    EXPECT_LT(text.find("\"conns\""), text.find("\"dlMbps\""));

    // Without process memory the members that depend on it are left out, 176 instead of 179,
    // rather than written as zero.
    f.sources.memory = [] { return std::optional<ProcessMemory>(); };
    auto without = f.snap();
    EXPECT_EQ(without.size(), 176u);
    EXPECT_FALSE(without.contains("physFootprint"));
    f.sources.memory = [] { return std::optional<ProcessMemory>(ProcessMemory{}); };
    // An unknown amount of available memory is treated differently: the member stays and reads
    // 0.0.
    f.sources.available_memory = [] { return std::optional<std::uint64_t>(); };
    EXPECT_EQ(f.snap().at("availMB"), 0.0);
}

TEST(StatsSnapshot, ReadsEachCounterUnderItsKey) {
    Fixture f;
    f.traffic.relay_started();
    f.traffic.relay_started();
    f.traffic.tx = 100;
    f.traffic.rx = 200;
    // routeProxy is the sum of two subsystems' counters, here 2 from the proxies and 5 from TUN
    // DNS, giving 7.
    f.traffic.route_proxy = 2;
    f.tun_dns.route_proxy = 5;
    f.traffic.record_dial_error("dial timeout 10s");
    f.traffic.record_pool_closed("ovra2 pool closed");
    f.routes.rule_hits[3] = 4;
    f.routes.dns_rule_hits[63] = 1;
    f.sniff.sniff_skip_cache = 6;
    f.race.backup_won = 2;
    f.tun.record_pump_drop("queue full");
    f.tun.pump_reset = 3;
    // Opens of 10 and 30 ms give an average of 20 and a maximum and last value of 30; requests of
    // 20 and 40 ms average 30. No first reply is recorded, so that average has a count of zero to
    // divide by and must come out as 0.
    f.counters.record_uot_established(10, 20);
    f.counters.record_uot_established(30, 40);
    f.counters.record_uot_establish_error("target", 7);
    // The wait goes in as microseconds and comes out as whole milliseconds, so 2500 reads as 2.
    // The second argument is the time of the stall, 2500 ms before the fixture's clock, which
    // gives the age of 2500 and sets both pressure flags.
    f.tun.record_tun_write_wait(2500, kNow - 2500);
    // Gauges are signed and can dip below zero; the snapshot shows a negative one as 0, as with
    // the AnyTLS session gauge below.
    f.counters.udp_flow_count = -1;
    f.anytls_sessions = -2;
    f.anytls_streams = 9;
    f.sources.pools = [] { return std::vector<std::pair<std::string, std::uint64_t>>{{"ovra2Pools", 2}}; };
    f.sources.log_ring = [] { return log::LogRingStats{3, 42}; };
    f.sources.fakeip_entries = [] { return std::size_t{7}; };
    f.sources.geosite_loaded = [] { return true; };

    const auto s = f.snap();
    // Boost.JSON compares signed and unsigned integers by value, so this table checks figures
    // only; the integer kinds matter in the test above.
    const std::vector<std::pair<const char*, json::value>> expected{
        {"conns", 2},
        {"tx", 100u},
        {"rx", 200u},
        {"routeProxy", 7u},
        {"dialErr", 1u},
        {"lastErr", "dial timeout 10s"},
        {"poolClosed", 1u},
        {"lastPoolClosed", "ovra2 pool closed"},
        {"sniffSkipCache", 6u},
        {"entryRaceBackupWon", 2u},
        {"pumpDrop", 1u},
        {"lastPumpDrop", "queue full"},
        {"pumpRst", 3u},
        {"ovra2UotEstablished", 2u},
        {"ovra2UotOpenAvgMs", 20u},
        {"ovra2UotOpenMaxMs", 30u},
        {"ovra2UotOpenLastMs", 30u},
        {"ovra2UotRequestAvgMs", 30u},
        {"ovra2UotFirstReplyAvgMs", 0u},
        {"ovra2UotEstablishErrorAvgMs", 7u},
        {"ovra2UotLastEstablishErrorStage", "target"},
        {"tunTcpWriteBackpressure", 1u},
        {"tunTcpWriteBackpressureMs", 2u},
        {"tunTcpWriteQueueBackpressureMaxMs", 2u},
        {"tunTcpWriteLastPressureAgeMs", 2500},
        {"tunTcpWriteUnderPressure", true},
        {"tunUnderPressure", true},
        {"udpFlowCount", 0u},
        {"anytlsSessions", 0u},
        {"anytlsStreams", 9u},
        {"ovra2Pools", 2u},
        {"logRingLines", 3u},
        {"logRingBytes", 42u},
        {"trackedBufBytes", 42},
        {"fakeIpEntries", 7u},
        {"srsGeositeLoaded", true},
        {"srsGeoipLoaded", false},
    };
    for (const auto& [key, value] : expected)
        EXPECT_EQ(s.at(key), value) << key;
    EXPECT_EQ(s.at("ruleHits").as_array()[3], 4u);
    // Index 63 is the last slot of the array, so this also covers its upper end.
    EXPECT_EQ(s.at("dnsRuleHits").as_array()[63], 1u);
}

TEST(StatsSnapshot, RatesAdvanceOnlyBetweenSnapshotsHalfASecondApart) {
    struct Step {
        // Byte totals and the clock go in; the expected rates are in tenths of Mbit/s.
        std::uint64_t rx, tx, at;
        std::uint64_t dl, ul, peak_dl;
    };
    const std::uint64_t t0 = kNow;
    // The last row shows that the step back in time left the stored time at +2000: 500,000 bytes
    // over 1000 ms are 4.0 Mbit/s, hence 40, whereas counting from +1500 would give 27.
    const Step steps[] = {
        {0, 0, t0, 0, 0, 0},                     // first sample: stored only
        {1'250'000, 0, t0 + 1000, 100, 0, 100},  // 1.25 MB in 1 s: 10.0 Mbit/s
        {9'000'000, 0, t0 + 1100, 100, 0, 100},  // 100 ms later: unchanged
        {1'250'000, 0, t0 + 2000, 0, 0, 100},    // quiet second: 0.0, the peak stays
        {1'250'000, 0, t0 + 1500, 0, 0, 100},    // clock went back: unchanged
        {0, 500'000, t0 + 3000, 0, 40, 100},     // a total that fell gives 0, not a huge rate
    };
    // One sample runs through all rows, so each row depends on those before it and their order
    // matters.
    RateSample sample;
    for (const auto& st : steps) {
        const auto r = sample.advance(st.rx, st.tx, st.at);
        EXPECT_EQ(r.dl, st.dl) << "at +" << st.at - t0;
        EXPECT_EQ(r.ul, st.ul) << "at +" << st.at - t0;
        EXPECT_EQ(r.peak_dl, st.peak_dl) << "at +" << st.at - t0;
    }

    // The first snapshot only stores the starting totals. The second sees 1,250,000 bytes after
    // 1000 ms, and the 100 tenths kept by the sample appear as 10.0 in the JSON.
    Fixture f;
    (void)f.snap();
    f.traffic.rx = 1'250'000;
    f.now += 1000;
    const auto s = f.snap();
    EXPECT_EQ(s.at("dlMbps"), 10.0);
    EXPECT_EQ(s.at("peakDlMbps"), 10.0);
}

TEST(StatsSnapshot, WritePressureAge) {
    // The limit is inclusive: 3000 ms is still pressure, 3001 is not. The -1 rows must give no
    // pressure although -1 is below the limit.
    const struct {
        std::uint64_t stall, now;
        std::int64_t age;
        bool pressure;
    } cases[] = {
        {0, kNow, -1, false},  // never stalled
        {kNow - 2500, kNow, 2500, true},
        {kNow - 3000, kNow, 3000, true},
        {kNow - 3001, kNow, 3001, false},
        {kNow + 5, kNow, -1, false},  // stored time after now
        {kNow, 0, -1, false},         // clock before 1970
    };
    for (const auto& c : cases) {
        const auto age = pressure_age_ms(c.stall, c.now);
        EXPECT_EQ(age, c.age) << c.stall;
        EXPECT_EQ(under_pressure(age), c.pressure) << c.stall;
    }
}

TEST(StatsSnapshot, SessionResetClearsSessionFiguresAndKeepsLifetimeOnes) {
    Fixture f;
    f.traffic.relay_started();
    f.traffic.tx = 5;
    f.traffic.record_dial_error("x");
    f.tun.pump_in = 3;
    f.tun.pump_reset = 2;
    f.tun.record_pump_drop("y");
    f.tun.record_tun_write_wait(10, kNow);
    f.tun_dns.dns_q = 4;
    f.sniff.sniff_tls = 2;
    f.race.cache_hit = 1;
    f.routes.rule_hits[0] = 8;
    f.routes.route_reject = 1;
    f.routes.route_rawip_proxy = 6;
    f.routes.route_dnscache_proxy = 2;
    f.counters.udp_flow_count = 3;
    f.counters.record_uot_established(1, 1);
    f.anytls_sessions = 2;
    (void)f.snap();
    // 10,000,000 bytes in one second make 80.0 Mbit/s, so the rate and its peak are above zero
    // before the reset and the zeros checked later mean something.
    f.traffic.rx = 10'000'000;
    f.now += 1000;
    ASSERT_GT(f.snap().at("dlMbps").as_double(), 0.0);

    reset_session_statistics(f.sources);
    // The clock has not moved since the last snapshot; after the reset this one counts as a first
    // sample and yields zero rates.
    const auto s = f.snap();
    for (const char* key : {"conns", "tx", "rx", "dialErr", "pumpIn", "pumpRst", "pumpDrop", "tunTcpWriteBackpressure",
                            "dnsQ", "sniffTls", "entryRaceCacheHit", "routeReject"})
        EXPECT_EQ(s.at(key).to_number<std::int64_t>(), 0) << key;
    EXPECT_EQ(s.at("ruleHits").as_array()[0], 0u);
    EXPECT_EQ(s.at("lastErr"), "");
    EXPECT_EQ(s.at("lastPumpDrop"), "");
    EXPECT_EQ(s.at("tunTcpWriteLastPressureAgeMs"), -1);
    EXPECT_EQ(s.at("dlMbps"), 0.0);
    EXPECT_EQ(s.at("peakDlMbps"), 0.0);
    // These keep the values set at the top of the test, although some of them sit in the same
    // structs as counters that were cleared.
    const std::vector<std::pair<const char*, std::uint64_t>> kept{{"routeRawipProxy", 6},
                                                                  {"routeDnscacheProxy", 2},
                                                                  {"udpFlowCount", 3},
                                                                  {"ovra2UotEstablished", 1},
                                                                  {"anytlsSessions", 2}};
    for (const auto& [key, value] : kept)
        EXPECT_EQ(s.at(key), value) << key;
}

}  // namespace
