/*
 * Supplies, on first use, the one process-wide set of services that dialer building and node
 * switching call, with its fields bound to the engine's, the UDP lane's and ovra2's shared
 * objects.
 */
#include "tessel/dial/dial_services.hpp"

#include "config/config.hpp"
#include "engine/dns.hpp"
#include "engine/domestic_control.hpp"
#include "engine/routing_profile.hpp"
#include "tessel/dial/udp_lane_slot.hpp"

namespace tessel {

DialServices& dial_services() {
    // Allocated once and never deleted, so coroutines that still run while static objects are
    // destroyed at exit keep valid references. The first call may come from several threads at
    // once, since C++ initializes a local static only once.
    static auto* services = new DialServices{
        server_resolver(),
        engine::tun::dynamic_bypass_table(),
        [](std::string host, std::uint16_t port, std::string resolved) {
            return engine::collect_domestic_control_ips(engine::dns_resolver(), std::move(host), port,
                                                        std::move(resolved));
        },
        [](const config::Config& config, bool force,
           std::string_view reason) -> std::expected<void, std::string> {
            auto applied = engine::apply_engine_config(config, force, reason);
            if (!applied) return std::unexpected(std::move(applied.error()));
            return {};
        },
        UdpLaneSink{install_udp_lane, set_speed_observation_switch},
        ovra2::entry_race_state(),
        ovra2::urltest_open_limiter(),
    };
    return *services;
}

}  // namespace tessel
