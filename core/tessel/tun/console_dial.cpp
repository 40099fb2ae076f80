/*
 * Turns a TUN connection's target into an open stream and logs dials that are slow. Control runs
 * from the closure that console_tun_dial returns, through console_dial_once, into
 * tun_dial_through, which checks, dials and logs. An AnyTLS dial also gets a watchdog task beside
 * it; the two share no state, as the watchdog owns copies of its text and schedule and its guard
 * stops it.
 */
#include "tessel/tun/console_dial.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "runtime/log.hpp"
#include "runtime/timeout.hpp"
#include "tessel/tun/dial_target.hpp"
#include "tessel/tun/internal.hpp"

namespace tessel::tun {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Dials at least this slow are logged when they succeed.
constexpr std::chrono::milliseconds kSlowOk{800};

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// "generation=<g> " in service mode, nothing in console mode.
std::string generation_field(std::optional<std::uint64_t> generation) {
    // The trailing space belongs to the field: "ok {}kind=" reads "ok generation=7 kind=" for
    // generation 7 and "ok kind=" without one.
    return generation ? fmt::format("generation={} ", *generation) : std::string();
}

asio::awaitable<Result<TunDialed>> console_dial_once(SharedDialerSlot slot, net::Target target, Bytes initial) {
    const auto start = Clock::now();
    // The slot's lock is held only for the copy; the dial runs on the copied dialer.
    const SharedDialer dialer = co_await slot->current();
    // Measured before the dial starts, so a wait for the slot is logged as sharedReadMs and stays
    // out of elapsedMs.
    const auto shared_read = since(start);
    auto dial = tun_dial_through(dialer, std::move(target), std::move(initial), shared_read);
    co_return co_await std::move(dial);
}

}  // namespace

asio::awaitable<Result<TunDialed>> tun_dial_through(SharedDialer dialer, net::Target target, Bytes initial,
                                                    std::chrono::milliseconds shared_read,
                                                    std::optional<std::uint64_t> generation) {
    const std::string gen = generation_field(generation);
    // Taken now because the target is moved into the dial below, while the log lines still need
    // its text.
    const std::string text = target.text();
    // Refers into the dialer, which is moved away below; the kind is therefore settled in flags
    // here, and this reference must not be used after that move.
    const Dialer::Variant& client = dialer->variant();
    const bool is_ovra2 = std::holds_alternative<ovra2::SharedOvra2Pool>(client);
    const bool is_morph = std::holds_alternative<std::shared_ptr<morph::MorphDialer>>(client);
    const bool is_anytls = std::holds_alternative<std::shared_ptr<anytls::AnyTLSPool>>(client);
    const std::string_view kind = is_ovra2 ? "ovra_v2" : is_morph ? "morph" : "anytls-fresh";
    if (is_ovra2) {
        const Status checked = check_dial_target(target);
        if (!checked) co_return fail(checked.error());
    }
    const auto start = Clock::now();
    std::optional<SlowDialGuard> watchdog;
    if (is_anytls) watchdog.emplace(co_await asio::this_coro::executor, text, kSlowDialSchedule, generation);
    auto dial = dial_target(std::move(dialer), std::move(target), initial, AnyTlsSession::Own);
    Result<DialResult> dialed = co_await std::move(dial);
    // Ends the warnings on success and failure alike, before the outcome is logged.
    watchdog.reset();
    const auto elapsed = since(start);
    if (!dialed) {
        // Only AnyTLS fails slowly enough on its own session to be worth a line here.
        if (is_anytls)
            TLOG_WARN(kSystemTcpLog, "[TunDialFn] err {}kind={} target={} elapsedMs={} error={}", gen, kind, text,
                      elapsed.count(), dialed.error().text);
        // Moved out only here, after the warning has read its text.
        co_return fail(std::move(dialed.error()));
    }
    // The limit is inclusive and elapsed is cut to whole milliseconds: 799.9 ms counts as 799 and
    // stays silent, 800 is logged.
    if (elapsed >= kSlowOk) {
        if (is_morph)
            TLOG_INFO(kSystemTcpLog, "[TunDialFn] ok {}kind={} target={} consumed={} elapsedMs={} sharedReadMs={}",
                      gen, kind, text, dialed->consumed, elapsed.count(), shared_read.count());
        else
            TLOG_INFO(kSystemTcpLog, "[TunDialFn] ok {}kind={} target={} elapsedMs={} sharedReadMs={}", gen, kind,
                      text, elapsed.count(), shared_read.count());
    }
    co_return TunDialed{TunStream(std::move(dialed->stream)), dialed->consumed};
}

TunDialFn console_tun_dial(SharedDialerSlot slot) {
    // A plain lambda, not a coroutine: the coroutine it calls gets its own copy of the slot, so a
    // running dial doesn't depend on this closure staying alive.
    return [slot = std::move(slot)](net::Target target, Bytes initial) {
        return console_dial_once(slot, std::move(target), std::move(initial));
    };
}

asio::awaitable<void> tun_dial_watchdog(std::string target, std::vector<SlowDialStep> schedule,
                                        std::optional<std::uint64_t> generation) {
    const std::string gen = generation_field(generation);
    for (const SlowDialStep& step : schedule) {
        // Sleeps add up while the checkpoint is printed as given, not measured: 2000, then 3000
        // more makes 5000, then 4000 more makes 9000. A changed sleep needs its checkpoint changed
        // too.
        co_await runtime::sleep_for(step.sleep);
        TLOG_WARN(kSystemTcpLog, "[TunDialFn] slow {}kind=anytls-fresh target={} elapsedMs={}", gen, target,
                  step.checkpoint.count());
    }
}

// The span is copied into a vector because the task may outlive the array it views.
SlowDialGuard::SlowDialGuard(asio::any_io_executor ex, std::string target, std::span<const SlowDialStep> schedule,
                             std::optional<std::uint64_t> generation)
    : task_(runtime::spawn_task(
          std::move(ex), tun_dial_watchdog(std::move(target),
                                           std::vector<SlowDialStep>(schedule.begin(), schedule.end()),
                                           generation))) {}

}  // namespace tessel::tun
