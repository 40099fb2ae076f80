/*
 * Assembles the process-wide set of services that dialing code receives by reference: resolver,
 * bypass table, two engine callbacks and the UDP lane sink. The sink's lane lives in a
 * mutex-guarded holder here, and replacing it closes the pool of the lane before.
 */
#include "tessel/dial_services.hpp"

#include <atomic>
#include <mutex>

#include "anytls/dialer.hpp"
#include "config/config.hpp"
#include "engine/dns.hpp"
#include "engine/domestic_control.hpp"
#include "engine/routing_profile.hpp"
#include "ovra2/tcp.hpp"
#include "tessel/udp/speed_observation.hpp"

namespace tessel {
namespace {

struct LaneHolder {
    std::mutex mu;
    UdpLane lane;
};

LaneHolder& lane_holder() {
    static auto* holder = new LaneHolder();
    return *holder;
}

// Replaces the lane; the replaced lane's own pool is closed once the lock is released.
void hold_lane(UdpLane next) {
    auto& h = lane_holder();
    UdpLane previous;
    {
        std::lock_guard lock(h.mu);
        previous = std::exchange(h.lane, std::move(next));
    }
    // Only the stream lanes own a pool, and its pointer may be null; other lanes need no closing.
    if (auto* uot = std::get_if<UdpLane::Ovra2Uot>(&previous.lane); uot && uot->pool)
        ovra2::close_ovra2_pool(*uot->pool);
    if (auto* uot = std::get_if<UdpLane::AnyTlsUot>(&previous.lane); uot && uot->pool)
        anytls::anytls_pool_close(*uot->pool);
}

}  // namespace

UdpLane current_udp_lane() {
    auto& h = lane_holder();
    std::lock_guard lock(h.mu);
    return h.lane;
}

DialServices& dial_services() {
    // Built on the first call and never freed. Initialization is positional, so the entries must
    // follow the field order of DialServices.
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
            // Only the error text is passed on; a success carries no value.
            if (!applied) return std::unexpected(std::move(applied.error()));
            return {};
        },
        UdpLaneSink{hold_lane, udp::set_speed_observation_switch},
    };
    return *services;
}

}  // namespace tessel
