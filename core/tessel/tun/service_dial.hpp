#pragma once
// Service mode's TUN dial function: every call dials through the egress generation that is
// current in the session's slot at that moment, so a node switch applies to new connections
// while dialled ones keep their streams; beside the dial it keeps the egress server's bypass
// host route fresh.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "engine/tun/bypass.hpp"
#include "tessel/dial/tun_egress.hpp"
#include "tessel/tun/dial_fn.hpp"

namespace tessel::tun {

// Per egress, a dial refreshes the server's route when this much clock time has passed since
// the egress's last refresh.
inline constexpr std::uint64_t kBypassRefreshIntervalMs = 5000;

// Whole milliseconds since the clock's first reading. The process has one; a test makes its
// own over a time source it moves.
class BypassRefreshClock {
  public:
    using Now = std::function<std::chrono::steady_clock::time_point()>;
    explicit BypassRefreshClock(Now now = {});
    BypassRefreshClock(const BypassRefreshClock&) = delete;
    BypassRefreshClock& operator=(const BypassRefreshClock&) = delete;

    std::uint64_t now_ms();

  private:
    Now now_;
    std::mutex mu_;
    std::optional<std::chrono::steady_clock::time_point> base_;
};

BypassRefreshClock& bypass_refresh_clock();

// The dial function of a session over its slot. The refresh moves the route through `bypass`
// (the table's route ops put it on the physical gateway).
TunDialFn service_tun_dial(SharedTunEgressSlot slot, engine::tun::DynamicBypassTable& bypass,
                           BypassRefreshClock& clock);

}  // namespace tessel::tun
