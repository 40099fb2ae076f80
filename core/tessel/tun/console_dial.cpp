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

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// "generation=<g> " in service mode, nothing in console mode.
std::string generation_field(std::optional<std::uint64_t> generation) {
    return generation ? fmt::format("generation={} ", *generation) : std::string();
}

asio::awaitable<Result<TunDialed>> dial_ovra2(ovra2::SharedOvra2Pool pool, std::string target, Bytes initial,
                                              std::chrono::milliseconds shared_read, std::string gen) {
    auto parsed = parse_dial_target(target, std::move(initial));
    if (!parsed) co_return fail(std::move(parsed.error()));
    const auto start = Clock::now();
    auto dial = ovra2::ovra2_dial(std::move(pool), std::move(parsed->host), parsed->port,
                                  std::move(parsed->initial));
    auto stream = co_await std::move(dial);
    if (!stream) co_return fail(std::move(stream.error()));
    if (const auto elapsed = since(start); elapsed >= kSlowOk)
        TLOG_INFO(kSystemTcpLog, "[TunDialFn] ok {}kind=ovra_v2 target={} elapsedMs={} sharedReadMs={}", gen,
                  target, elapsed.count(), shared_read.count());
    // The target hello carried every initial byte.
    co_return TunDialed{DialStream(DialStream::Variant(std::move(*stream))), true};
}

asio::awaitable<Result<TunDialed>> dial_morph(std::shared_ptr<morph::MorphDialer> dialer, std::string target,
                                              Bytes initial, std::chrono::milliseconds shared_read,
                                              std::string gen) {
    const auto start = Clock::now();
    auto dial = morph::morph_dial_entry(std::move(dialer), target, ByteView(initial));
    auto dialed = co_await std::move(dial);
    if (!dialed) co_return fail(std::move(dialed.error()));
    if (const auto elapsed = since(start); elapsed >= kSlowOk)
        TLOG_INFO(kSystemTcpLog,
                  "[TunDialFn] ok {}kind=morph target={} consumed={} elapsedMs={} sharedReadMs={}", gen, target,
                  dialed->consumed, elapsed.count(), shared_read.count());
    // The first flight carries all of the initial bytes or none of them.
    const bool sent = dialed->consumed != 0 && dialed->consumed >= initial.size();
    co_return TunDialed{DialStream(DialStream::Variant(std::move(dialed->stream))), sent};
}

// A session of its own, never a pooled one; the initial bytes stay with the caller.
asio::awaitable<Result<TunDialed>> dial_anytls(std::shared_ptr<anytls::AnyTLSPool> pool, std::string target,
                                               std::chrono::milliseconds shared_read,
                                               std::optional<std::uint64_t> generation) {
    const auto start = Clock::now();
    const std::string gen = generation_field(generation);
    std::optional<SlowDialGuard> watchdog;
    watchdog.emplace(co_await asio::this_coro::executor, target, kSlowDialSchedule, generation);
    auto dial = anytls::anytls_fresh_session(std::move(pool), target);
    Result<anytls::AnyTLSStream> stream = co_await std::move(dial);
    watchdog.reset();
    const auto elapsed = since(start);
    if (!stream) {
        TLOG_WARN(kSystemTcpLog, "[TunDialFn] err {}kind=anytls-fresh target={} elapsedMs={} error={}", gen,
                  target, elapsed.count(), stream.error().text);
        co_return fail(std::move(stream.error()));
    }
    if (elapsed >= kSlowOk)
        TLOG_INFO(kSystemTcpLog, "[TunDialFn] ok {}kind=anytls-fresh target={} elapsedMs={} sharedReadMs={}",
                  gen, target, elapsed.count(), shared_read.count());
    co_return TunDialed{DialStream(DialStream::Variant(std::move(*stream))), false};
}

asio::awaitable<Result<TunDialed>> console_dial_once(SharedDialerSlot slot, std::string target, Bytes initial) {
    const auto start = Clock::now();
    // The slot's lock is held only for the copy; the dial runs on the copied dialer.
    const SharedDialer dialer = co_await slot->current();
    const auto shared_read = since(start);
    auto dial = tun_dial_through(dialer, std::move(target), std::move(initial), shared_read);
    co_return co_await std::move(dial);
}

}  // namespace

asio::awaitable<Result<TunDialed>> tun_dial_through(SharedDialer dialer, std::string target, Bytes initial,
                                                    std::chrono::milliseconds shared_read,
                                                    std::optional<std::uint64_t> generation) {
    const std::string gen = generation_field(generation);
    auto dial = std::visit(
        Overloaded{
            [&](const ovra2::SharedOvra2Pool& pool) {
                return dial_ovra2(pool, std::move(target), std::move(initial), shared_read, gen);
            },
            [&](const std::shared_ptr<morph::MorphDialer>& morph) {
                return dial_morph(morph, std::move(target), std::move(initial), shared_read, gen);
            },
            [&](const std::shared_ptr<anytls::AnyTLSPool>& pool) {
                return dial_anytls(pool, std::move(target), shared_read, generation);
            },
        },
        dialer->variant());
    co_return co_await std::move(dial);
}

TunDialFn console_tun_dial(SharedDialerSlot slot) {
    return [slot = std::move(slot)](std::string target, Bytes initial) {
        return console_dial_once(slot, std::move(target), std::move(initial));
    };
}

asio::awaitable<void> tun_dial_watchdog(std::string target, std::vector<SlowDialStep> schedule,
                                        std::optional<std::uint64_t> generation) {
    const std::string gen = generation_field(generation);
    for (const SlowDialStep& step : schedule) {
        co_await runtime::sleep_for(step.sleep);
        TLOG_WARN(kSystemTcpLog, "[TunDialFn] slow {}kind=anytls-fresh target={} elapsedMs={}", gen, target,
                  step.checkpoint.count());
    }
}

SlowDialGuard::SlowDialGuard(asio::any_io_executor ex, std::string target, std::span<const SlowDialStep> schedule,
                             std::optional<std::uint64_t> generation)
    : task_(runtime::spawn_task(
          std::move(ex), tun_dial_watchdog(std::move(target),
                                           std::vector<SlowDialStep>(schedule.begin(), schedule.end()),
                                           generation))) {}

}  // namespace tessel::tun
