/*
 * Holds the process's current UDP lane with its generation, plus the speed-observation flag.
 * Installing swaps the lane under an exclusive lock and shuts the old pool down afterwards, while
 * readers copy under a shared lock.
 */
#include "tessel/dial/udp_lane_slot.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "anytls/dialer.hpp"
#include "ovra2/tcp.hpp"

namespace tessel {

namespace {

std::atomic<bool> g_speed_observation{false};

}  // namespace

void UdpLaneHolder::install(UdpLane lane) {
    UdpLane previous;
    {
        std::unique_lock lock(mu_);
        // Lane and generation change under one lock, so no reader pairs a new lane with an old
        // number.
        previous = std::exchange(lane_, std::move(lane));
        ++generation_;
    }
    // Closing may take locks of the pool's own; never under ours.
    if (auto* uot = std::get_if<UdpLane::Ovra2Uot>(&previous.lane); uot && uot->pool)
        ovra2::close_ovra2_pool(*uot->pool);
    if (auto* uot = std::get_if<UdpLane::AnyTlsUot>(&previous.lane); uot && uot->pool)
        anytls::anytls_cancel(*uot->pool);
}

LaneCopy UdpLaneHolder::current() const {
    std::shared_lock lock(mu_);
    return LaneCopy{lane_, generation_};
}

UdpLaneHolder& udp_lane_holder() {
    // Never destroyed, so calls during static destruction still work.
    static auto* holder = new UdpLaneHolder();
    return *holder;
}

void install_udp_lane(UdpLane lane) {
    udp_lane_holder().install(std::move(lane));
}

LaneCopy current_udp_lane() {
    return udp_lane_holder().current();
}

void set_speed_observation_switch(bool on) {
    g_speed_observation.store(on, std::memory_order_relaxed);
}

bool speed_observation_switch() {
    return g_speed_observation.load(std::memory_order_relaxed);
}

}  // namespace tessel
