#pragma once
// What building, switching and choosing lanes for a node reach outside the dialing layer: the
// server resolution, the bypass routes, the engine's domestic control-address collection and
// routing profile, the UDP forwarder's lane and the state of ovra2's URL-test probes. The process-wide set uses the real ones; a test
// builds its own.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/tun/bypass.hpp"
#include "ovra2/entry_cache.hpp"
#include "ovra2/urltest.hpp"
#include "tessel/dial/server_resolution.hpp"
#include "tessel/dial/udp_lane.hpp"

namespace tessel {

struct DialServices {
    // "a.b.c.d:port" entry addresses of an ovra2 node, the resolved one first.
    using CollectControlIps = std::function<boost::asio::awaitable<std::vector<std::string>>(
        std::string host, std::uint16_t port, std::string resolved)>;
    // Blocks while it reads rule-set files; the switch runs it on the blocking pool.
    using ApplyEngineConfig = std::function<std::expected<void, std::string>(
        const config::Config&, bool force, std::string_view reason)>;

    ServerResolver& resolver;
    engine::tun::DynamicBypassTable& bypass;
    CollectControlIps collect_control_ips;
    ApplyEngineConfig apply_engine_config;
    UdpLaneSink udp_lanes;
    // What a node's URL test probes ovra2 with: the entry race that the ovra2 pools share, so a
    // probe and a pool learn the same entry winners, and the limit on probe opens.
    ovra2::EntryRaceState& entry_race;
    ovra2::ProbeOpenLimiter& probe_opens;
};

DialServices& dial_services();

}  // namespace tessel
