/*
 * Builds the dial function of service mode. Each call copies the current egress from the slot,
 * refreshes the server's bypass route if that egress is due, and only then dials through its
 * dialer. The time of the last refresh is an atomic in the egress, so concurrent dials through it
 * share one schedule.
 */
#include "tessel/tun/service_dial.hpp"

#include "runtime/log.hpp"
#include "tessel/base/log_targets.hpp"
#include "tessel/tun/console_dial.hpp"
#include "tessel/tun/internal.hpp"

namespace tessel::tun {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// At most one of the calls that find the egress due wins the compare-and-swap and refreshes.
void refresh_bypass_if_due(const TunEgress& egress, engine::tun::DynamicBypassTable& bypass,
                           BypassRefreshClock& clock) {
    const std::uint64_t now = clock.now_ms();
    std::uint64_t last = egress.last_bypass_refresh_ms.load();
    // Another dial may have stored a later time already: with now 7000 and last 7003 this gives 0,
    // where plain unsigned subtraction would wrap to a huge value and look due.
    const std::uint64_t passed = now > last ? now - last : 0;
    if (passed < kBypassRefreshIntervalMs) return;
    if (!egress.last_bypass_refresh_ms.compare_exchange_strong(last, now)) return;
    bypass.apply_routes({egress.server_ip});
    TLOG_INFO(kTarget, "[TunEgress] bypass_refresh generation={} server_ip={}", egress.generation,
              egress.server_ip);
}

asio::awaitable<Result<TunDialed>> service_dial_once(SharedTunEgressSlot slot,
                                                     engine::tun::DynamicBypassTable* bypass,
                                                     BypassRefreshClock* clock, net::Target target,
                                                     Bytes initial) {
    const auto start = Clock::now();
    // The slot's lock is held only for the copy; the dial keeps the egress it read.
    const SharedTunEgress egress = co_await slot->current();
    const auto shared_read = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    refresh_bypass_if_due(*egress, *bypass, *clock);
    auto dial = tun_dial_through(egress->dialer, std::move(target), std::move(initial), shared_read,
                                 egress->generation);
    co_return co_await std::move(dial);
}

}  // namespace

BypassRefreshClock::BypassRefreshClock(Now now) : now_(std::move(now)) {}

std::uint64_t BypassRefreshClock::now_ms() {
    const auto now = now_ ? now_() : Clock::now();
    std::lock_guard lock(mu_);
    if (!base_) base_ = now;
    // A caller that read the time before another set the base can come out earlier than it; it
    // gets 0 rather than a negative span.
    if (now <= *base_) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *base_).count());
}

BypassRefreshClock& bypass_refresh_clock() {
    // Never deleted, so it stays usable while the process shuts down.
    static auto* clock = new BypassRefreshClock();
    return *clock;
}

TunDialFn service_tun_dial(SharedTunEgressSlot slot, engine::tun::DynamicBypassTable& bypass,
                           BypassRefreshClock& clock) {
    // `slot` is copied into each call, so the function can be called repeatedly. The table and the
    // clock are held by pointer and must outlive the function and its running dials.
    return [slot = std::move(slot), bypass = &bypass, clock = &clock](net::Target target, Bytes initial) {
        return service_dial_once(slot, bypass, clock, std::move(target), std::move(initial));
    };
}

}  // namespace tessel::tun
