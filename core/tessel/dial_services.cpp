#include "tessel/dial_services.hpp"

#include <atomic>

#include "config/config.hpp"
#include "engine/dns.hpp"
#include "engine/domestic_control.hpp"
#include "engine/routing_profile.hpp"
#include "tessel/udp/lane_holder.hpp"

namespace tessel {
namespace {

// The speed-observation switch; the lane itself lives in the UDP forwarder's lane holder.
std::atomic<bool>& speed_observation_switch() {
    static std::atomic<bool> on{false};
    return on;
}

}  // namespace

bool speed_observation() {
    return speed_observation_switch().load();
}

DialServices& dial_services() {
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
        UdpLaneSink{udp::install_udp_lane, [](bool on) { speed_observation_switch() = on; }},
    };
    return *services;
}

}  // namespace tessel
