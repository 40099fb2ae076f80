#pragma once
// The console's TUN dial function: every call takes the Dialer that the slot holds at that
// moment, so a node switch applies from the next connection on, and dials the target through
// it.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/task.hpp"
#include "tessel/dial/dial_trait.hpp"
#include "tessel/tun/dial_fn.hpp"

namespace tessel::tun {

TunDialFn console_tun_dial(SharedDialerSlot slot);

// One dial through `dialer`, as every TUN dial function makes it: the dial trait's, with an
// ovra2 target checked first, an AnyTLS stream on a session of its own and watched while it is
// slow, and slow dials logged. `shared_read` is how long taking the dialer took; service mode
// passes the generation that served the dial and its lines carry it.
boost::asio::awaitable<Result<TunDialed>> tun_dial_through(SharedDialer dialer, net::Target target, Bytes initial,
                                                           std::chrono::milliseconds shared_read,
                                                           std::optional<std::uint64_t> generation = std::nullopt);

struct SlowDialStep {
    std::chrono::milliseconds sleep;
    std::chrono::milliseconds checkpoint;  // the elapsedMs its warning shows
};
inline constexpr std::array<SlowDialStep, 3> kSlowDialSchedule{{
    {std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)},
    {std::chrono::milliseconds(3000), std::chrono::milliseconds(5000)},
    {std::chrono::milliseconds(4000), std::chrono::milliseconds(9000)},
}};

// One warning per step of the schedule; ends after the last one.
boost::asio::awaitable<void> tun_dial_watchdog(std::string target, std::vector<SlowDialStep> schedule,
                                               std::optional<std::uint64_t> generation = std::nullopt);

// The watchdog of `target` beside `dial`: it is aborted when the dial ends, and also when the
// caller stops waiting (the guard goes with the coroutine frame).
class SlowDialGuard {
  public:
    SlowDialGuard(boost::asio::any_io_executor ex, std::string target,
                  std::span<const SlowDialStep> schedule = kSlowDialSchedule,
                  std::optional<std::uint64_t> generation = std::nullopt);
    ~SlowDialGuard() { task_.abort(); }
    SlowDialGuard(const SlowDialGuard&) = delete;
    SlowDialGuard& operator=(const SlowDialGuard&) = delete;

    const runtime::Task<void>& task() const { return task_; }

  private:
    runtime::Task<void> task_;
};

}  // namespace tessel::tun
