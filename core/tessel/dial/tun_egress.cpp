/*
 * Builds, swaps, probes and tears down the numbered egress generations behind TUN mode.
 * Preparation resolves the server, leases its bypass routes and builds a dialer, then hands the
 * result out as a shared const object. The slot accepts it only if its generation is higher than
 * the current one and returns the egress it displaced, which the caller passes on to be retired;
 * an egress that is not used is discarded instead. Both endings close the dialer and differ in how
 * long the routes stay. Probes dial through the same dialer as real traffic and report either a
 * timeout or a dial error.
 */
#include "tessel/dial/tun_egress.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "engine/tun/physical_route.hpp"
#include "ovra2/urltest.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "tessel/base/log_targets.hpp"
#include "tessel/base/task_executor.hpp"
#include "tessel/dial/dialer_build.hpp"
#include "tessel/dial/node_key.hpp"
#include "tessel/dial/server_resolution.hpp"

namespace tessel {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// A retired generation keeps its routes this long, for the connections it still carries.
constexpr std::chrono::seconds kRetireLeaseDelay{120};
constexpr std::uint16_t kProbePort = 80;
constexpr std::string_view kProbeTimedOut = "probe timed out before target hello completed";

// Starts at 1 because install_if_newer reports 0 for an empty slot.
std::atomic<std::uint64_t> g_egress_generation{1};

std::string_view code_text(ProbeErrorCode code) {
    return code == ProbeErrorCode::Timeout ? "pre_swap_probe_timeout" : "pre_swap_probe_failed";
}

// The numbers are the dialer's variant codes, so a reordering there has to be repeated here; 2 and
// anything above it read as "anytls".
std::string_view protocol_text(std::size_t protocol) {
    switch (protocol) {
        case 0:
            return "ovra_v2";
        case 1:
            return "morph";
        default:
            return "anytls";
    }
}

milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// The release runs on the executor stored in the egress, not on the caller's, so it does not
// depend on which task ends the generation.
void release_lease(const TunEgress& egress, DialServices& services, std::chrono::seconds delay) {
    // The table ignores an empty lease; no task is started for one.
    if (egress.lease.addresses.empty()) return;
    engine::tun::release_bypass_routes(egress.executor, services.bypass, egress.lease, delay);
}

// One stream to the probe target through the dialer, dropped at once; an AnyTLS stream on a
// session of its own, as TUN mode's connections get theirs.
asio::awaitable<Status> probe_dial(SharedDialer dialer, std::string host) {
    // The dialer is taken by value, so the coroutine keeps it alive while the dial is pending. The
    // opened stream is destroyed with `dialed` on return, and no data is sent on it from here.
    auto dial = dial_target(std::move(dialer), net::Target::named(std::move(host), kProbePort), {},
                            AnyTlsSession::Own);
    auto dialed = co_await std::move(dial);
    if (!dialed) co_return fail(std::move(dialed.error()));
    co_return Status{};
}

// Gives a fresh pool up to `wait` to hold one ready stream; true when it did.
asio::awaitable<bool> warm_wait(ovra2::SharedOvra2Pool pool, milliseconds wait, milliseconds check) {
    // Polls the ready count and opens nothing itself, so something else has to fill the pool. A
    // closed pool ends the wait at once. The last sleep is cut to the time left: with a 1500 ms
    // wait and a 20 ms check, 1490 ms waited leaves a sleep of 10 ms.
    const auto start = Clock::now();
    for (;;) {
        if (pool->closed.load()) co_return false;
        if (pool->ready_count() >= 1) co_return true;
        const auto waited = since(start);
        if (waited >= wait) co_return false;
        co_await runtime::sleep_for(std::min(check, wait - waited));
    }
}

}  // namespace

asio::awaitable<SharedTunEgress> TunEgressSlot::current() {
    // The guard covers only the copy of the handle. The caller's reference then keeps that
    // generation's object alive even if a switch replaces it a moment later.
    auto guard = co_await lock_.read();
    co_return egress_;
}

// `current_gen` is written after the lock is obtained, so the referenced variable must outlive the
// await. `next` is taken by value: a caller that wants to discard a rejected egress has to keep a
// handle of its own.
asio::awaitable<std::optional<SharedTunEgress>> TunEgressSlot::install_if_newer(SharedTunEgress next,
                                                                                std::uint64_t& current_gen) {
    auto guard = co_await lock_.write();
    current_gen = egress_ ? egress_->generation : 0;
    // Comparison and swap share one write lock, so two overlapping switches cannot both pass on
    // the same old value. With generation 5 current, 4 and 5 are refused and 6 goes in.
    if (egress_ && egress_->generation >= next->generation) co_return std::nullopt;
    // After the swap `next` holds the displaced egress, which is a null handle inside a filled
    // optional if the slot was empty.
    std::swap(egress_, next);
    co_return std::optional<SharedTunEgress>(std::move(next));
}

std::uint64_t next_egress_generation() {
    return g_egress_generation.fetch_add(1);
}

asio::awaitable<std::expected<SharedTunEgress, std::string>> prepare_tun_egress(config::Config config,
                                                                                std::uint64_t generation,
                                                                                DialServices& services) {
    const auto ex = runtime_executor(co_await asio::this_coro::executor);
    engine::tun::refresh_physical_route_cache("prepare_tun_egress");
    auto resolving = resolve_server_host(config, services.resolver);
    std::string ip = co_await std::move(resolving);

    auto egress = std::make_shared<TunEgress>();
    egress->generation = generation;
    egress->executor = ex;
    // The routes are leased before the dialer is built, so the server's address is already covered
    // when build_dialer runs.
    egress->lease = engine::tun::acquire_bypass_routes(services.bypass, {ip});
    TLOG_INFO(kTarget, "[TunEgress] prepare generation={} type={} server={}:{} ip={}", generation,
              config::normalize_node_kind(config.type), config.server, config.server_port, ip);

    // The egress's lease is the one on the server's address; the dialer takes none of its own.
    auto building = build_dialer(config, services, false);
    auto built = co_await std::move(building);
    if (!built) {
        // The caller receives only the error text on this path, so the lease has to be given back
        // here.
        release_lease(*egress, services, std::chrono::seconds(0));
        TLOG_WARN(kTarget, "[TunEgress] prepare_err generation={} error={}", generation, built.error());
        co_return std::unexpected(std::move(built.error()));
    }
    if (built->resolved != ip) services.bypass.extend(egress->lease, {built->resolved});

    // Moves come last because the config and the resolved address are both read above; the log
    // line below therefore reads `server_ip` from the egress.
    egress->config = std::move(config);
    egress->server_ip = std::move(built->resolved);
    egress->dialer = std::move(built->dialer);
    TLOG_INFO(kTarget, "[TunEgress] prepare_ok generation={} server_ip={}", generation, egress->server_ip);
    co_return SharedTunEgress(std::move(egress));
}

void discard_tun_egress(SharedTunEgress egress, std::string_view reason, DialServices& services) {
    TLOG_WARN(kTarget, "[TunEgress] discard generation={} server_ip={} reason={}", egress->generation,
              egress->server_ip, reason);
    // The dialer is closed while its routes are still leased, and only then are the routes given
    // back without delay.
    if (egress->dialer) close_dialer(*egress->dialer);
    release_lease(*egress, services, std::chrono::seconds(0));
}

void retire_tun_egress(SharedTunEgress egress, DialServices& services) {
    TLOG_WARN(kTarget, "[TunEgress] retire generation={} server_ip={}", egress->generation,
              egress->server_ip);
    if (egress->dialer) close_dialer(*egress->dialer);
    release_lease(*egress, services, kRetireLeaseDelay);
}

std::string PreSwapProbeError::text() const {
    return fmt::format("code={} protocol={} timeout_ms={} elapsed_ms={} detail={}", code_text(code),
                       protocol_text(protocol), timeout_ms, elapsed_ms, detail);
}

// One time budget covers both the warm-up and the dial, so time spent waiting for an ovra2 pool is
// taken from the dial. The dialer is held by value, which keeps the pool pointer below valid
// across the awaits.
asio::awaitable<std::expected<std::uint64_t, PreSwapProbeError>> pre_swap_probe(SharedDialer dialer,
                                                                                ProbeTimings timings) {
    const auto start = Clock::now();
    const std::size_t kind = dialer->code();
    // With the default timings code 0 gets 6000 ms, code 1 gets 8000 ms and code 2 gets 10000 ms.
    const milliseconds budget = timings.base + timings.per_kind * static_cast<int>(kind);
    // Never below 1 ms, so an exhausted budget still passes a positive timeout on.
    const auto left = [&] {
        const auto rest = budget - since(start);
        return rest > milliseconds(0) ? rest : milliseconds(1);
    };
    // The error is filled by position, so the values must follow the field order of
    // PreSwapProbeError. Elapsed time is taken at the moment of failure.
    const auto failure = [&](ProbeErrorCode code, std::string detail) {
        return std::unexpected(PreSwapProbeError{static_cast<std::uint64_t>(budget.count()),
                                                 static_cast<std::uint64_t>(since(start).count()),
                                                 std::move(detail), code, kind});
    };

    if (const auto* pool = std::get_if<ovra2::SharedOvra2Pool>(&dialer->variant())) {
        // Requested before the wait, since warm_wait only watches the pool.
        ovra2::ensure_maintenance_task(*pool);
        const milliseconds wait = std::min(left(), timings.warm_wait);
        auto waiting = warm_wait(*pool, wait, timings.warm_check);
        // The outcome is only logged: a pool that did not warm up is still dialed, with whatever
        // remains. After a full 1500 ms wait that is about 4500 ms of 6000.
        const bool warmed = co_await std::move(waiting);
        TLOG_DEBUG(kTarget, "[TunEgress] ovra_v2 pre_swap warm_wait done warmed={} wait_ms={}", warmed,
                   wait.count());
    }

    auto dial = runtime::with_timeout(probe_dial(dialer, ovra2::urltest_probe_host()), left());
    // Two layers of result: an empty optional means the time ran out, a filled one carries the
    // dial's own status.
    std::optional<Status> dialed = co_await std::move(dial);
    if (!dialed) co_return failure(ProbeErrorCode::Timeout, std::string(kProbeTimedOut));
    if (!*dialed) co_return failure(ProbeErrorCode::Failed, std::move(dialed->error().text));
    co_return static_cast<std::uint64_t>(since(start).count());
}

asio::awaitable<void> tun_egress_probe_task(SharedTunEgress egress, std::string phase, ProbeTimings timings) {
    auto probing = pre_swap_probe(egress->dialer, timings);
    auto probed = co_await std::move(probing);
    if (probed)
        TLOG_WARN(kTarget, "[TunEgress] probe_ok phase={} generation={} server_ip={} elapsed_ms={}", phase,
                  egress->generation, egress->server_ip, *probed);
    else
        TLOG_WARN(kTarget, "[TunEgress] probe_warn phase={} generation={} server_ip={} error={}", phase,
                  egress->generation, egress->server_ip, probed.error().text());
}

void start_tun_egress_probe(SharedTunEgress egress, std::string phase, ProbeTimings timings) {
    // Copied out first, because the order in which call arguments are evaluated is unspecified and
    // `egress` is moved from in the same call.
    auto ex = egress->executor;
    runtime::spawn_task(std::move(ex), tun_egress_probe_task(std::move(egress), std::move(phase), timings));
}

std::string node_identity_key(const config::Config& config) {
    return config_node_key(config);
}

}  // namespace tessel
