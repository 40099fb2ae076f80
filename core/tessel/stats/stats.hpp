#pragma once
// The statistics snapshot behind GET /stats, the traffic members of GET /status and the
// console's last "Stats:" line: one JSON object read from the process-wide counters without
// waiting on anything but a few short locks.
//
// The counters live with the subsystem that owns the event where one already existed (the
// proxies' traffic, routing, sniffing, TUN DNS answers, the ovra2 entry race and pools, the
// AnyTLS gauges); StatsCounters holds the rest, for the TUN pump, the UDP forwarder and the UDP
// lanes to bump, and the rate sample that only the snapshot advances.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "anytls/gauges.hpp"
#include "engine/fakeip.hpp"
#include "engine/router.hpp"
#include "engine/routing_profile.hpp"
#include "engine/sniffer.hpp"
#include "engine/tun/tun_counters.hpp"
#include "engine/tun_dns.hpp"
#include "ovra2/entry_cache.hpp"
#include "ovra2/tcp.hpp"
#include "runtime/atomic_max.hpp"
#include "runtime/log_ring.hpp"
#include "runtime/text_slot.hpp"
#include "tessel/base/proxy_counters.hpp"

namespace tessel {

using runtime::TextSlot;

// The download and upload rates, advanced only by snapshots taken at least 500 ms apart. Rates
// are kept in tenths of Mbit/s.
class RateSample {
  public:
    struct Rates {
        std::uint64_t dl = 0, ul = 0, peak_dl = 0, peak_ul = 0;
    };

    // `now_ms`: wall-clock milliseconds since the Unix epoch. Of concurrent callers exactly one
    // advances the sample; every caller reads the rates afterwards.
    Rates advance(std::uint64_t rx, std::uint64_t tx, std::uint64_t now_ms);
    void reset();

  private:
    std::atomic<std::uint64_t> at_ms_{0};  // 0: no sample yet
    std::atomic<std::uint64_t> rx_{0}, tx_{0};
    std::atomic<std::uint64_t> dl_{0}, ul_{0}, peak_dl_{0}, peak_ul_{0};
};

// round(delta * 8 / seconds / 1e6 * 10), saturated into the unsigned range.
std::uint64_t rate_tenths(std::uint64_t delta, std::uint64_t elapsed_ms);

// Milliseconds since the stall at `stall_ms`, or -1 for none (0), a stall in the future or a
// clock before 1970 (`now_ms` 0).
std::int64_t pressure_age_ms(std::uint64_t stall_ms, std::uint64_t now_ms);
inline bool under_pressure(std::int64_t age_ms) {
    return age_ms >= 0 && age_ms <= 3000;
}

using runtime::raise_to;

// The counters of the TUN connection side, the UDP forwarder and the UDP lanes (the packet
// side's live in engine::tun::TunCounters). They stay 0 until those subsystems run in the
// process.
struct StatsCounters {
    std::atomic<std::uint64_t> udp_fwd{0};  // udpFwd
    std::atomic<std::uint64_t> sniff_skip_fakeip{0};
    std::atomic<std::uint64_t> tcp_aborted{0};
    std::atomic<std::uint64_t> udp_route_fake_ip{0};
    std::atomic<std::uint64_t> udp_route_dns_cache{0};
    std::atomic<std::uint64_t> udp_route_raw_ip{0};
    std::atomic<std::uint64_t> udp_raw_443{0};
    std::atomic<std::uint64_t> udp_quic_long_header_candidate{0};

    std::atomic<std::int64_t> udp_flow_count{0};      // udpFlowCount, as last stored
    std::atomic<std::int64_t> udp_queued_packets{0};  // udpQueuedPackets, as last stored

    std::atomic<std::uint64_t> uot_flow_starts{0};
    std::atomic<std::uint64_t> uot_established{0};
    std::atomic<std::uint64_t> uot_open_sum_ms{0}, uot_open_max_ms{0}, uot_open_last_ms{0};
    std::atomic<std::uint64_t> uot_request_sum_ms{0}, uot_request_max_ms{0}, uot_request_last_ms{0};
    std::atomic<std::uint64_t> uot_first_reply{0};
    std::atomic<std::uint64_t> uot_first_reply_sum_ms{0}, uot_first_reply_max_ms{0},
        uot_first_reply_last_ms{0};
    std::atomic<std::uint64_t> uot_establish_errors{0};
    std::atomic<std::uint64_t> uot_error_sum_ms{0}, uot_error_max_ms{0}, uot_error_last_ms{0};
    TextSlot uot_last_error_stage;  // ovra2UotLastEstablishErrorStage

    std::atomic<std::uint64_t> ovra2_udp_rx_packets{0};
    std::atomic<std::uint64_t> ovra2_udp_bad_source{0};
    std::atomic<std::uint64_t> ovra2_udp_edge_unreachable{0};
    // Direct UDP flows: errors their socket reported for an ICMP message (the flow goes on), and
    // datagrams that reached a flow's port from another source than its destination (dropped).
    std::atomic<std::uint64_t> udp_direct_icmp_errors{0};     // udpDirectIcmpErrors
    std::atomic<std::uint64_t> udp_direct_foreign_source{0};  // udpDirectForeignSource

    // Control API requests refused for a missing or wrong token; a lifetime figure.
    std::atomic<std::uint64_t> api_auth_refused{0};  // apiAuthRefused

    RateSample rates;

    void record_uot_established(std::uint64_t open_ms, std::uint64_t request_ms);
    void record_uot_first_reply(std::uint64_t ms);
    void record_uot_establish_error(std::string_view stage, std::uint64_t elapsed_ms);
};

StatsCounters& stats_counters();

struct ProcessMemory {
    std::uint64_t working_set = 0;  // bytes
    std::uint64_t peak_working_set = 0;
};
std::optional<ProcessMemory> process_memory();
std::optional<std::uint64_t> available_physical_memory();

std::uint64_t unix_millis();

// Everything a snapshot reads: the roles pass the process's own counters and state, a test its
// own. Only the clock and the memory figures default to the system's.
struct StatsSources {
    ProxyCounters& traffic;
    StatsCounters& counters;
    engine::tun::TunCounters& tun;
    engine::RouteCounters& routes;
    engine::SniffCounters& sniff;
    engine::TunDnsCounters& tun_dns;
    ovra2::EntryRaceCounters& entry_race;
    std::atomic<std::int64_t>& anytls_sessions;
    std::atomic<std::int64_t>& anytls_streams;
    std::function<std::vector<std::pair<std::string, std::uint64_t>>()> pools;
    std::function<log::LogRingStats()> log_ring;
    std::function<std::size_t()> fakeip_entries;
    std::function<bool()> geoip_loaded;
    std::function<bool()> geosite_loaded;
    std::function<std::uint64_t()> wall_ms = unix_millis;
    std::function<std::optional<ProcessMemory>()> memory = process_memory;
    std::function<std::optional<std::uint64_t>()> available_memory = available_physical_memory;
};

// The StatsSnapshot object; serialise it with json_sorted for its keys in byte order.
boost::json::object stats_snapshot(StatsSources& sources);

// What a service session start clears: the per-session counters, the rate sample and four text
// slots. Lifetime figures (raw-IP and DNS-cache routing, UDP gauges, UoT and datagram figures,
// AnyTLS gauges, pools, log ring, fake IPs) keep their values.
void reset_session_statistics(StatsSources& sources);

}  // namespace tessel
