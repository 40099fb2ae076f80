/*
 * Keeps the traffic and timing counters and turns them into one flat JSON object. Recording code
 * bumps independent atomics, so a snapshot may mix values from slightly different moments.
 * stats_snapshot reads them through the sources it is given and also advances the shared rate
 * sample, so taking a snapshot changes state: rates stay at zero until a second snapshot comes at
 * least 500 ms after the first. reset_session_statistics clears the per-session part and leaves
 * the lifetime figures alone.
 */
#include "tessel/stats/stats.hpp"

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <boost/json/array.hpp>

namespace tessel {

namespace json = boost::json;

namespace {

// Enough for counters that stand alone: no other data is published through them.
constexpr auto kRelaxed = std::memory_order_relaxed;
// Shortest span in milliseconds over which a rate is worked out; over shorter ones a small burst
// would look like a high speed.
constexpr std::uint64_t kRateInterval = 500;
constexpr double kMiB = 1048576.0;

std::uint64_t load(const std::atomic<std::uint64_t>& a) {
    return a.load(kRelaxed);
}

// Reads a signed gauge; a value below zero counts as 0, since the plain cast would turn -1 into
// 18446744073709551615.
std::uint64_t gauge(const std::atomic<std::int64_t>& a) {
    const auto v = a.load(kRelaxed);
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

std::uint64_t saturating_u64(double x) {
    if (!(x > 0.0)) return 0;  // negative, zero and NaN
    // The literal rounds to 2^64 as a double, the first value that no longer fits; converting it
    // would be undefined behaviour.
    if (x >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

// Whole-number mean, rounded down: a sum of 10 over 3 gives 3. An empty count gives 0 instead of a
// division by zero.
std::uint64_t average(std::uint64_t sum, std::uint64_t count) {
    return count == 0 ? 0 : sum / count;
}

// Keeps zero entries as well, so a position in the array is the rule's index in the counters.
template <std::size_t N>
json::array hit_array(const std::array<std::atomic<std::uint64_t>, N>& hits) {
    json::array out;
    out.reserve(N);
    for (const auto& h : hits)
        out.emplace_back(load(h));
    return out;
}

// Reads "<key>: <number> kB" from a /proc file.
std::optional<std::uint64_t> proc_kib(const char* path, std::string_view key) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // The colon must follow the key directly, so a longer key that merely begins with the same
        // text does not match.
        if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != ':')
            continue;
        std::istringstream fields(line.substr(key.size() + 1));
        std::uint64_t kib = 0;
        // The result is in bytes: "VmRSS: 1234 kB" gives 1263616.
        if (fields >> kib) return kib * 1024;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// Megabits per second in tenths, so one decimal survives in an integer: 1250000 bytes in 1000 ms
// are 10 Mbit/s and give 100. With 0 ms the division yields infinity or NaN, which saturating_u64
// turns into the maximum or 0.
std::uint64_t rate_tenths(std::uint64_t delta, std::uint64_t elapsed_ms) {
    const double seconds = static_cast<double>(elapsed_ms) / 1000.0;
    return saturating_u64(std::round(static_cast<double>(delta) * 8.0 / seconds / 1000000.0 * 10.0));
}

// Takes running byte totals, not differences, and returns the last published rates. Callers share
// one sample, so a call less than 500 ms after the latest sample just gets the earlier figures
// back.
RateSample::Rates RateSample::advance(std::uint64_t rx, std::uint64_t tx, std::uint64_t now_ms) {
    auto sampled = at_ms_.load();
    // Zero means that no sample has been taken; the first call only stores a baseline, because
    // there is no span to divide by yet.
    if (sampled == 0) {
        rx_.store(rx);
        tx_.store(tx);
        at_ms_.store(now_ms);
    } else {
        // If the clock was set back, the span counts as 0 and the old rates stand until the time
        // passes the stored sample again.
        const std::uint64_t elapsed = now_ms >= sampled ? now_ms - sampled : 0;
        // Of several callers that see the same old time, only the one whose exchange succeeds
        // works out this span; the others skip to the return and may still see the previous rates.
        if (elapsed >= kRateInterval && at_ms_.compare_exchange_strong(sampled, now_ms)) {
            const auto prev_rx = rx_.exchange(rx);
            const auto prev_tx = tx_.exchange(tx);
            // A total below the stored one means the counter was restarted; the span then counts
            // as 0 bytes instead of wrapping to a huge rate.
            const auto dl = rate_tenths(rx >= prev_rx ? rx - prev_rx : 0, elapsed);
            const auto ul = rate_tenths(tx >= prev_tx ? tx - prev_tx : 0, elapsed);
            dl_.store(dl);
            ul_.store(ul);
            raise_to(peak_dl_, dl);
            raise_to(peak_ul_, ul);
        }
    }
    return Rates{dl_.load(), ul_.load(), peak_dl_.load(), peak_ul_.load()};
}

// Clearing the time as well makes the next advance take a new baseline instead of measuring across
// the reset.
void RateSample::reset() {
    for (auto* a : {&at_ms_, &rx_, &tx_, &dl_, &ul_, &peak_dl_, &peak_ul_})
        a->store(0);
}

// Age of the latest stall, or -1 when none is recorded, the clock reads 0, or the stall lies in
// the future. A stall at 1000 seen at 1250 gives 250.
std::int64_t pressure_age_ms(std::uint64_t stall_ms, std::uint64_t now_ms) {
    if (stall_ms == 0 || now_ms == 0 || stall_ms > now_ms) return -1;
    const auto age = now_ms - stall_ms;
    // Capped so that a huge age cannot turn negative in the cast and pass for "no stall".
    return age > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(age);
}

// Updates count, sum, maximum and latest value for both phases. The two sums share the one count,
// so they must be recorded together for the averages in stats_snapshot to hold.
void StatsCounters::record_uot_established(std::uint64_t open_ms, std::uint64_t request_ms) {
    uot_established.fetch_add(1, kRelaxed);
    uot_open_sum_ms.fetch_add(open_ms, kRelaxed);
    raise_to(uot_open_max_ms, open_ms);
    uot_open_last_ms.store(open_ms, kRelaxed);
    uot_request_sum_ms.fetch_add(request_ms, kRelaxed);
    raise_to(uot_request_max_ms, request_ms);
    uot_request_last_ms.store(request_ms, kRelaxed);
}

// Counted apart from the established ones, because a flow may be established and never get a
// reply.
void StatsCounters::record_uot_first_reply(std::uint64_t ms) {
    uot_first_reply.fetch_add(1, kRelaxed);
    uot_first_reply_sum_ms.fetch_add(ms, kRelaxed);
    raise_to(uot_first_reply_max_ms, ms);
    uot_first_reply_last_ms.store(ms, kRelaxed);
}

// Time spent on failed attempts has its own sum and maximum, so it does not distort the averages
// of successful ones.
void StatsCounters::record_uot_establish_error(std::string_view stage, std::uint64_t elapsed_ms) {
    uot_establish_errors.fetch_add(1, kRelaxed);
    uot_error_sum_ms.fetch_add(elapsed_ms, kRelaxed);
    raise_to(uot_error_max_ms, elapsed_ms);
    uot_error_last_ms.store(elapsed_ms, kRelaxed);
    uot_last_error_stage.set(stage);
}

StatsCounters& stats_counters() {
    // Never destroyed: relays and pump threads may still bump counters while the process exits.
    static auto* counters = new StatsCounters();
    return *counters;
}

// A clock before 1970 gives 0, which pressure_age_ms reads as no usable time and RateSample as not
// sampled.
std::uint64_t unix_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// All or nothing: if either the resident size or its peak cannot be read, there is no result and
// the snapshot leaves out the memory figures.
std::optional<ProcessMemory> process_memory() {
    auto rss = proc_kib("/proc/self/status", "VmRSS");
    auto peak = proc_kib("/proc/self/status", "VmHWM");
    if (!rss || !peak) return std::nullopt;
    return ProcessMemory{*rss, *peak};
}

std::optional<std::uint64_t> available_physical_memory() {
    return proc_kib("/proc/meminfo", "MemAvailable");
}

// The counters are loaded one after another without a common lock, so related figures may differ
// by a few events. Values used more than once, such as the write pressure and the UoT counts, are
// read once up front so that the fields built from them agree.
json::object stats_snapshot(StatsSources& src) {
    auto& t = src.traffic;
    auto& c = src.counters;
    auto& tun = src.tun;

    const auto tx = load(t.tx);
    const auto rx = load(t.rx);
    // Received bytes go first: they become the download rate, sent bytes the upload rate.
    const auto rates = c.rates.advance(rx, tx, src.wall_ms());
    const auto write_age = pressure_age_ms(load(tun.tun_write_stall_ms), src.wall_ms());
    const bool write_pressure = under_pressure(write_age);
    const auto anytls_sessions = gauge(src.anytls_sessions);
    const auto anytls_streams = gauge(src.anytls_streams);
    const auto pools = src.pools();
    const auto ring = src.log_ring();
    const auto fake_entries = src.fakeip_entries();

    const auto conns = load(t.conns);
    json::object o;
    // This field is signed in the JSON, so the count is capped before the cast.
    o["conns"] =
        static_cast<std::int64_t>(std::min<std::uint64_t>(conns, std::numeric_limits<std::int64_t>::max()));
    o["tx"] = tx;
    o["rx"] = rx;
    o["pumpIn"] = load(tun.pump_in);
    o["pumpOut"] = load(tun.pump_out);
    o["pumpRst"] = load(tun.pump_reset);
    o["dnsQ"] = load(src.tun_dns.dns_q);
    o["tcpFwd"] = load(t.tcp_fwd);
    o["udpFwd"] = load(c.udp_fwd);
    // Decisions are counted in two places, by the traffic counters and by the TUN DNS side; the
    // field is their sum.
    o["routeProxy"] = load(t.route_proxy) + load(src.tun_dns.route_proxy);
    o["routeDirect"] = load(t.route_direct) + load(src.tun_dns.route_direct);
    // The explicit type keeps the JSON number unsigned like the loaded counters; a plain 0 would
    // be stored as a signed one.
    o["routeLiteral"] = std::uint64_t{0};
    o["compassCN"] = load(src.tun_dns.compass_cn);
    o["compassPxy"] = load(src.tun_dns.compass_pxy);
    o["dnsCN"] = load(src.tun_dns.dns_cn);
    o["dnsPxy"] = load(src.tun_dns.dns_pxy);
    o["dialErr"] = load(t.dial_err);
    o["lastErr"] = t.last_err();
    o["firstByteStall"] = std::uint64_t{0};
    o["lastFirstByteStall"] = "";
    o["pumpDrop"] = load(tun.pump_drop);
    o["lastPumpDrop"] = tun.last_pump_drop.get();
    o["sniffTls"] = load(src.sniff.sniff_tls);
    o["sniffHttp"] = load(src.sniff.sniff_http);
    o["sniffMiss"] = load(src.sniff.sniff_miss);
    o["sniffMissTimeout"] = load(src.sniff.sniff_miss_timeout);
    o["sniffMissEof"] = load(src.sniff.sniff_miss_eof);
    o["sniffMissError"] = load(src.sniff.sniff_miss_error);
    o["sniffMissParse"] = load(src.sniff.sniff_miss_parse);
    o["sniffOverride"] = load(src.sniff.sniff_override);
    o["sniffSkipFakeip"] = load(c.sniff_skip_fakeip);
    o["sniffSkipNonIpv4"] = std::uint64_t{0};
    o["sniffSkipGeoip"] = load(t.sniff_skip_geoip);
    o["sniffSkipPort"] = load(t.sniff_skip_port);
    o["sniffSkipCache"] = load(src.sniff.sniff_skip_cache);
    o["sniffSkipDomain"] = load(t.sniff_skip_domain);
    o["srsGeoipLoaded"] = src.geoip_loaded();
    o["srsGeositeLoaded"] = src.geosite_loaded();
    o["tcpAborted"] = load(c.tcp_aborted);
    o["routeReject"] = load(src.routes.route_reject);
    o["ruleHits"] = hit_array(src.routes.rule_hits);
    o["dnsRuleHits"] = hit_array(src.routes.dns_rule_hits);
    o["routeRawipProxy"] = load(src.routes.route_rawip_proxy);
    o["routeRawipDirect"] = load(src.routes.route_rawip_direct);
    o["routeDnscacheProxy"] = load(src.routes.route_dnscache_proxy);
    o["udpRouteFakeIp"] = load(c.udp_route_fake_ip);
    // Rates are held in tenths, so 123 is shown as 12.3.
    o["dlMbps"] = static_cast<double>(rates.dl) / 10.0;
    o["ulMbps"] = static_cast<double>(rates.ul) / 10.0;
    o["peakDlMbps"] = static_cast<double>(rates.peak_dl) / 10.0;
    o["peakUlMbps"] = static_cast<double>(rates.peak_ul) / 10.0;
    o["sniffMissNotProtocol"] = load(src.sniff.sniff_miss_not_protocol);
    o["sniffMissNoSni"] = load(src.sniff.sniff_miss_no_sni);
    o["udpRouteDnsCache"] = load(c.udp_route_dns_cache);
    o["udpRouteRawIp"] = load(c.udp_route_raw_ip);
    o["udpRaw443"] = load(c.udp_raw_443);
    o["udpQuicLongHeaderCandidate"] = load(c.udp_quic_long_header_candidate);
    o["poolClosed"] = load(t.pool_closed);
    o["lastPoolClosed"] = t.last_pool_closed();
    // Figures of a TCP stack and ingress queue this design does not have.
    for (const char* key : {"tcpActiveSockets",
                            "tcpSocketBufBytes",
                            "tcpControlBufBytes",
                            "tcpAppSendBufUsedBytes",
                            "tcpAppRecvBufUsedBytes",
                            "tcpAppSendBufFullSockets",
                            "tcpAppRecvBufFullSockets",
                            "tcpSmolRecvQueueBytes",
                            "tcpSmolRecvCapacityBytes",
                            "tcpSmolRecvWindowBytes",
                            "tcpPollGapLastUs",
                            "tcpPollGapMaxUs",
                            "tcpPollCostMaxUs",
                            "tcpShardRxDepth",
                            "tcpShardRxDepthMax",
                            "tcpIfaceIngressDepth",
                            "tcpIfaceIngressDepthMax",
                            "tcpEgressBlockedPolls",
                            "relayActive",
                            "relayBufBytes",
                            "tunPumpReadPackets",
                            "tunPumpReadBytes",
                            "tunPumpEmptyReads",
                            "tunPumpReadWaitMs",
                            "tunPumpReadWaitMaxMs",
                            "tunIngressBackpressure",
                            "tunIngressBackpressureMs",
                            "tunIngressBackpressureMaxMs"})
        o[key] = std::uint64_t{0};
    // The same "no stall" value that pressure_age_ms returns.
    o["tunIngressLastPressureAgeMs"] = std::int64_t{-1};
    o["tunIngressUnderPressure"] = false;
    o["tunIngressQueueDepth"] = std::uint64_t{0};
    o["tunIngressQueueDepthMax"] = std::uint64_t{0};
    o["tunIngressQueueCapacity"] = std::uint64_t{0};
    o["tunTcpWriteBackpressure"] = load(tun.tun_write_waits);
    // Waits are summed in microseconds and cut to whole milliseconds only here, so many short
    // waits still add up; a total of 1999 shows as 1.
    o["tunTcpWriteBackpressureMs"] = load(tun.tun_write_wait_us) / 1000;
    o["tunTcpWriteBackpressureMaxMs"] = load(tun.tun_write_wait_max_us) / 1000;
    o["tunTcpWriteQueueBackpressure"] = load(tun.tun_queue_waits);
    o["tunTcpWriteQueueBackpressureMs"] = load(tun.tun_queue_wait_us) / 1000;
    o["tunTcpWriteQueueBackpressureMaxMs"] = load(tun.tun_queue_wait_max_us) / 1000;
    for (const char* key : {"tunTcpWriteQueueDrops", "tunTcpWriteFdBackpressure",
                            "tunTcpWriteFdBackpressureMs", "tunTcpWriteFdBackpressureMaxMs",
                            "tunTcpWriteSpinRetries", "tunTcpWriteYieldRetries", "tunTcpWriteSleepRetries"})
        o[key] = std::uint64_t{0};
    o["tunTcpWriteLastPressureAgeMs"] = write_age;
    o["tunTcpWriteUnderPressure"] = write_pressure;
    // Equal to the write side's flag, as the ingress flag above is fixed at false.
    o["tunUnderPressure"] = write_pressure;
    o["udpFlowCount"] = gauge(c.udp_flow_count);
    o["udpQueuedPackets"] = gauge(c.udp_queued_packets);
    const auto established = load(c.uot_established);
    const auto first_replies = load(c.uot_first_reply);
    const auto errors = load(c.uot_establish_errors);
    o["ovra2UotFlowStarts"] = load(c.uot_flow_starts);
    o["ovra2UotEstablished"] = established;
    o["ovra2UotEstablishErrors"] = errors;
    o["ovra2UotLastEstablishErrorStage"] = c.uot_last_error_stage.get();
    o["ovra2UotOpenAvgMs"] = average(load(c.uot_open_sum_ms), established);
    o["ovra2UotOpenMaxMs"] = load(c.uot_open_max_ms);
    o["ovra2UotOpenLastMs"] = load(c.uot_open_last_ms);
    o["ovra2UotRequestAvgMs"] = average(load(c.uot_request_sum_ms), established);
    o["ovra2UotRequestMaxMs"] = load(c.uot_request_max_ms);
    o["ovra2UotRequestLastMs"] = load(c.uot_request_last_ms);
    o["ovra2UotFirstReply"] = first_replies;
    // Divided by the replies, not by the established flows: 4 replies taking 200 ms in total
    // average 50, however many flows still wait.
    o["ovra2UotFirstReplyAvgMs"] = average(load(c.uot_first_reply_sum_ms), first_replies);
    o["ovra2UotFirstReplyMaxMs"] = load(c.uot_first_reply_max_ms);
    o["ovra2UotFirstReplyLastMs"] = load(c.uot_first_reply_last_ms);
    o["ovra2UotEstablishErrorAvgMs"] = average(load(c.uot_error_sum_ms), errors);
    o["ovra2UotEstablishErrorMaxMs"] = load(c.uot_error_max_ms);
    o["ovra2UotEstablishErrorLastMs"] = load(c.uot_error_last_ms);
    o["anytlsSessions"] = anytls_sessions;
    o["anytlsStreams"] = anytls_streams;
    // The pool source names its own fields; one that repeats a key set above would replace that
    // value.
    for (const auto& [key, value] : pools)
        o[key] = value;
    o["entryRaceCacheHit"] = load(src.entry_race.cache_hit);
    o["entryRaceBackupWon"] = load(src.entry_race.backup_won);
    o["entryRaceColdRace"] = load(src.entry_race.cold_race);
    o["entryRaceCarrierSlow"] = load(src.entry_race.carrier_slow);
    o["ovra2UdpRxPackets"] = load(c.ovra2_udp_rx_packets);
    o["ovra2UdpBadSource"] = load(c.ovra2_udp_bad_source);
    o["ovra2UdpEdgeUnreachable"] = load(c.ovra2_udp_edge_unreachable);
    o["udpDirectIcmpErrors"] = load(c.udp_direct_icmp_errors);
    o["udpDirectForeignSource"] = load(c.udp_direct_foreign_source);
    o["apiAuthRefused"] = load(c.api_auth_refused);
    o["logRingLines"] = static_cast<std::uint64_t>(ring.lines);
    o["logRingBytes"] = static_cast<std::uint64_t>(ring.bytes);
    o["fakeIpEntries"] = static_cast<std::uint64_t>(fake_entries);
    o["fakeIpSlots"] = std::uint64_t{engine::FakeIpPool::kSlots};
    // Only the log ring's bytes are counted here, so this matches logRingBytes, but as a signed
    // number.
    o["trackedBufBytes"] = static_cast<std::int64_t>(ring.bytes);

    const auto memory = src.memory();
    // Without memory figures the three keys below are absent, not zero, so a reader must allow for
    // that.
    if (!memory) return o;
    const auto available = src.available_memory();
    // Bytes to MiB with one decimal: 52953088 gives 50.5.
    o["physFootprint"] = std::round(static_cast<double>(memory->working_set) / kMiB * 10.0) / 10.0;
    o["peakMB"] = std::round(static_cast<double>(memory->peak_working_set) / kMiB * 10.0) / 10.0;
    // Whole MiB; 0 stands for an unknown amount.
    o["availMB"] = available ? std::round(static_cast<double>(*available) / kMiB) : 0.0;
    return o;
}

// Zeroes what belongs to one session. The UoT counts and timings, the UDP flow and queue gauges
// and the refused API calls are not touched, so they carry on across sessions. A new per-session
// counter has to be added here by hand.
void reset_session_statistics(StatsSources& src) {
    src.traffic.reset();
    src.tun_dns.reset();
    src.sniff.reset();
    src.entry_race.reset();
    // Not RouteCounters::reset: the raw-IP and DNS-cache decisions are lifetime figures.
    for (auto& h : src.routes.rule_hits)
        h.store(0, kRelaxed);
    for (auto& h : src.routes.dns_rule_hits)
        h.store(0, kRelaxed);
    src.routes.route_reject.store(0, kRelaxed);

    auto& c = src.counters;
    // Belongs with the traffic reset above: otherwise the peaks of the last session would show up
    // in the new one.
    c.rates.reset();
    // Cleared one by one, because the same object also holds the figures that must survive.
    for (auto* a : {&c.udp_fwd, &c.sniff_skip_fakeip, &c.tcp_aborted, &c.udp_route_fake_ip, &c.udp_route_dns_cache,
                    &c.udp_route_raw_ip, &c.udp_raw_443, &c.udp_quic_long_header_candidate})
        a->store(0, kRelaxed);
    src.tun.reset();
}

}  // namespace tessel
