/*
 * Gathers the process-wide routing, sniffing, DNS and counter objects into the structs that the
 * proxy listeners, the TUN side and the statistics take. The three env functions build a new
 * struct on each call from largely the same accessors, while stats_sources fills one struct on its
 * first call and returns that same one afterwards. Values that change while running are passed as
 * callables, so they are read when asked for.
 */
#include "tessel/objects/process_objects.hpp"

#include "anytls/gauges.hpp"
#include "engine/direct.hpp"
#include "engine/dns_answer_cache.hpp"
#include "engine/fakeip.hpp"
#include "engine/routing_profile.hpp"
#include "engine/tun/tun_counters.hpp"
#include "engine/tun_dns.hpp"
#include "ovra2/entry_cache.hpp"
#include "ovra2/tcp.hpp"
#include "runtime/log_ring.hpp"
#include "tessel/base/own_listeners.hpp"
#include "tessel/dial/udp_lane_slot.hpp"

namespace tessel::process_objects {

// The dialer slot is the only part the caller chooses; the rest comes from the process's
// accessors. Designated initializers must follow the declaration order of the struct, here and in
// the functions below.
proxy::ProxyEnv proxy_env(std::shared_ptr<DialerSlot> dialers) {
    return proxy::ProxyEnv{.dialers = std::move(dialers),
                           .routers = engine::router_slot(),
                           .route_counters = engine::route_counters(),
                           .sniff_failures = engine::sniff_failure_cache(),
                           .sniff_counters = engine::sniff_counters(),
                           .counters = proxy_counters(),
                           .own = own_listeners()};
}

tun::TunTcpEnv tun_tcp_env() {
    return tun::TunTcpEnv{.routers = engine::router_slot(),
                          .route_counters = engine::route_counters(),
                          .sniff_failures = engine::sniff_failure_cache(),
                          .sniff_counters = engine::sniff_counters(),
                          .fakeips = engine::fakeip_pool(),
                          .dns_cache = engine::dns_answer_cache(),
                          .counters = proxy_counters(),
                          .stats = stats_counters(),
                          .direct_ifindex = engine::DIRECT_IFINDEX};
}

// The lane is a callable rather than a value: current_udp_lane() runs at each call of it, so a
// lane chosen after this struct was built is still found.
udp::ForwarderEnv forwarder_env() {
    return udp::ForwarderEnv{.fakeips = engine::fakeip_pool(),
                             .dns_cache = engine::dns_answer_cache(),
                             .routers = engine::router_slot(),
                             .route_counters = engine::route_counters(),
                             .stats = stats_counters(),
                             .tun = engine::tun::tun_counters(),
                             .proxy = proxy_counters(),
                             .lane = [] { return current_udp_lane(); }};
}

StatsSources& stats_sources() {
    // Initialised once, even when several threads make the first call together. The object is
    // never deleted, so the returned reference stays valid during static destruction at exit.
    static auto* sources = new StatsSources{
        .traffic = proxy_counters(),
        .counters = stats_counters(),
        .tun = engine::tun::tun_counters(),
        .routes = engine::route_counters(),
        .sniff = engine::sniff_counters(),
        .tun_dns = engine::tun_dns_counters(),
        .entry_race = ovra2::entry_race_state().counters,
        .anytls_sessions = anytls::ANYTLS_SESSIONS,
        .anytls_streams = anytls::ANYTLS_STREAMS,
        .pools = ovra2::ovra2_pool_statistics,
        .log_ring = log::log_ring_stats,
        .fakeip_entries = [] { return engine::fakeip_pool().entry_count(); },
        .geoip_loaded = [] { return engine::geoip_loaded(); },
        .geosite_loaded = [] { return engine::geosite_loaded(); },
    };
    return *sources;
}

}  // namespace tessel::process_objects
