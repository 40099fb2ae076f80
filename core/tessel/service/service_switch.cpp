/*
 * Moves a running session to another node or mode while the caller holds it out of its slot.
 * Except for the full rebuild, each path does the work that can fail first (preparing an egress or
 * dialer, applying the routing profile, starting the engine) and returns the error text before the
 * session's own members change. Only then does it redirect the proxies or drop the TUN parts. The
 * session's stored config is written last, so it describes the node and mode that actually took
 * over. The rebuild tears down first and has no old pipeline to fall back on.
 */
#include "tessel/service/service_switch.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "engine/tun/run_state.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "tessel/base/log_targets.hpp"
#include "tessel/base/task_executor.hpp"
#include "tessel/dial/dialer_build.hpp"
#include "tessel/dial/node_key.hpp"
#include "tessel/dial/udp_lane.hpp"
#include "tessel/urltest/node_fingerprint.hpp"

namespace tessel {

namespace asio = boost::asio;

namespace {

// Replaces the session's locked config. The config inside ProxyContext is const and keeps the
// values the session was built with, so after a switch the two can differ.
asio::awaitable<void> set_config(ServiceSession& session, config::Config next) {
    // The lambda refers to `next` in this coroutine's frame, which stays alive because the change
    // is awaited before the function returns.
    auto changing = session.config->change([&](config::Config& c) { c = std::move(next); });
    co_await std::move(changing);
}

// Works on a copy, so the lock is released before the mode is derived; the result is an owned
// string that does not depend on that local copy.
asio::awaitable<std::string> current_mode(ServiceSession& session) {
    auto copying = session.config->copy();
    const auto config = co_await std::move(copying);
    co_return std::string(config::effective_mode(config));
}

// The next generation for `next`: its number is used up even when the preparation fails.
asio::awaitable<std::expected<SharedTunEgress, std::string>> prepare_next_egress(ServiceEnv& env,
                                                                                 config::Config next) {
    const auto generation = env.egress.next_generation();
    auto preparing = env.egress.prepare(dial_config_copy(std::move(next)), generation);
    co_return co_await std::move(preparing);
}

}  // namespace

// Installing into the egress slot is the commit point. Every failure before it discards the new
// egress, if one was prepared, and leaves the old one in the slot; after it no step returns an
// error.
asio::awaitable<SwitchResult> swap_tun_egress(ServiceSession& session, config::Config next) {
    // Without an egress slot the session is not in TUN mode; refusing here comes before a
    // generation number is used up.
    if (!session.egress_slot) co_return std::unexpected(std::string("TUN session missing egress state"));
    ServiceEnv& env = *session.env;

    auto preparing = prepare_next_egress(env, std::move(next));
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    SharedTunEgress egress = std::move(*prepared);

    // A node measured a moment ago needs no second look before it takes over.
    const auto key = config_node_key(egress->config);
    bool probe_skipped = false;
    if (const auto recent = env.recent.fresh(key)) {
        const auto age = std::chrono::steady_clock::now() - recent->stored_at;
        // The age serves only the log line. The cast drops fractions, so 2.7 ms is logged as 2,
        // and the lower bound keeps a negative age out of the log.
        const auto age_ms = std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
        TLOG_WARN(kTarget,
                  "[TunEgress] pre_swap_probe_skipped generation={} server_ip={} reason=recent_urltest "
                  "latency_ms={} age_ms={}",
                  egress->generation, egress->server_ip, recent->latency_ms, age_ms);
        probe_skipped = true;
    } else {
        auto probing = env.egress.probe(egress->dialer);
        auto probed = co_await std::move(probing);
        if (!probed) {
            const auto text = probed.error();
            env.egress.discard(egress, "service_swap_pre_probe_failed");
            TLOG_WARN(kTarget, "[TunEgress] pre_swap_probe_failed error={}", text);
            co_return std::unexpected("TUN egress probe failed before swap: " + text + " old_egress_retained=true");
        }
        // Recorded under the same key that was looked up above, so a later swap to this node can
        // find the result and skip its own probe.
        env.recent.note(key, static_cast<std::int64_t>(*probed), 0);
        TLOG_WARN(kTarget, "[TunEgress] pre_swap_probe_ok generation={} server_ip={} elapsed_ms={}",
                  egress->generation, egress->server_ip, *probed);
    }

    auto applying = apply_profile_async(env, egress->config, false, "service_switch");
    auto applied = co_await std::move(applying);
    if (!applied) {
        env.egress.discard(egress, "service_swap_routing_profile_failed");
        co_return std::unexpected("routing profile: " + applied.error());
    }

    // Filled by the install for the stale case. If generation 7 arrives when 8 is already in
    // place, the install yields no value, 7 is discarded and the log shows new=7 current=8.
    std::uint64_t current_gen = 0;
    auto installing = env.egress.install(*session.egress_slot, egress, current_gen);
    auto replaced = co_await std::move(installing);
    if (!replaced) {
        env.egress.discard(egress, "service_swap_stale_generation");
        TLOG_WARN(kTarget, "[TunEgress] stale_swap dropped new={} current={}", egress->generation, current_gen);
        co_return std::unexpected(std::string("stale TUN egress prepare result"));
    }
    // Two kinds of empty are kept apart: no optional value means the install was refused, while a
    // null pointer inside it means there was no earlier egress. The second is a success, hence the
    // checks on `old` below.
    SharedTunEgress old = std::move(*replaced);

    // The proxies follow; the slot's previous dialer is the old egress's, closed at its retirement.
    auto swapping = session.proxy->dialers->swap(egress->dialer);
    (void)co_await std::move(swapping);
    auto selecting = select_udp_lane(egress->config, egress->server_ip, "TunEgress", env.services);
    co_await std::move(selecting);
    TLOG_WARN(kTarget, "[TunEgress] switched old={} new={} type={} server_ip={} probe_skipped={}",
              old ? old->generation : 0, egress->generation, config::normalize_node_kind(egress->config.type),
              egress->server_ip, probe_skipped);

    const auto ex = runtime_executor(co_await asio::this_coro::executor);
    runtime::spawn_task(ex, env.egress.probe_task(egress, "post_swap"));
    // Must come after the dialer swap: retiring closes the old dialer, which the proxies' slot
    // would otherwise still be handing out.
    if (old) env.egress.retire(std::move(old));

    // Taken from the egress because `next` was moved into the preparation.
    auto storing = set_config(session, egress->config);
    co_await std::move(storing);
    co_return SwitchResult{};
}

// The dialer is built before the profile is applied, so a node that cannot be built leaves the
// routing profile alone. The proxies' slot is touched only once both have succeeded.
asio::awaitable<SwitchResult> swap_proxy_dialer(ServiceSession& session, config::Config next) {
    ServiceEnv& env = *session.env;
    auto config = dial_config_copy(std::move(next));
    auto building = build_dialer(config, env.services);
    auto built = co_await std::move(building);
    if (!built) co_return std::unexpected(std::move(built.error()));

    auto applying = apply_profile_async(env, config, false, "service_switch");
    auto applied = co_await std::move(applying);
    if (!applied) {
        // Closed, not only dropped: a started pool maintenance would keep it alive and dialling.
        close_dialer(*built->dialer);
        co_return std::unexpected("routing profile: " + applied.error());
    }

    auto replacing = replace_dialer(*session.proxy->dialers, built->dialer);
    co_await std::move(replacing);
    auto selecting = select_udp_lane(config, built->resolved, "Service", env.services);
    co_await std::move(selecting);
    // Logged before the store, which moves `config` away and its node id with it.
    TLOG_INFO(kTarget, "[Service] dialer swapped for node {}", config.node_id);
    auto storing = set_config(session, std::move(config));
    co_await std::move(storing);
    co_return SwitchResult{};
}

// Consumes the session: if the start fails, the caller gets only the error text and has nothing to
// put back in the slot.
asio::awaitable<std::expected<ServiceSession, std::string>> rebuild_session(ServiceSession session,
                                                                            config::Config next) {
    // Fetched before the session is moved into its teardown, since the new start needs the same
    // environment.
    ServiceEnv& env = *session.env;
    auto reading = current_mode(session);
    const auto old_mode = co_await std::move(reading);
    TLOG_INFO(kTarget, "[Service] mode changed {} -> {}, rebuilding pipeline", old_mode, config::effective_mode(next));
    // Awaited to its end before the new start, because service_init requires that no session is
    // running.
    auto tearing = teardown_session(std::move(session));
    co_await std::move(tearing);
    auto starting = service_init(std::move(next), env);
    co_return co_await std::move(starting);
}

// The engine task and egress slot are stored in the session only after the engine has started, so
// a failed start leaves it a plain proxy session that can try again.
asio::awaitable<SwitchResult> hot_switch_to_tun(ServiceSession& session, config::Config next) {
    if (session.engine_task.valid() || session.egress_slot)
        co_return std::unexpected(std::string("TUN engine already running"));
    ServiceEnv& env = *session.env;

    auto preparing = prepare_next_egress(env, std::move(next));
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    SharedTunEgress egress = std::move(*prepared);

    auto applying = apply_profile_async(env, egress->config, false, "service_mode_switch_tun_start");
    auto applied = co_await std::move(applying);
    if (!applied) {
        env.egress.discard(egress, "service_start_routing_profile_failed");
        co_return std::unexpected("routing profile: " + applied.error());
    }

    // The proxies keep the old dialer until the engine's routes are in place.
    auto slot = env.egress.make_slot(egress);
    // The slot is passed as a copy because the session keeps its own share below. On failure the
    // start has already aborted the engine and cleaned up the routes, which leaves only the egress
    // to discard here.
    auto starting = start_tun_engine(env, slot, egress->server_ip, egress->config.tun_mtu);
    auto started = co_await std::move(starting);
    if (!started) {
        env.egress.discard(egress, started.error().discard_reason);
        co_return std::unexpected(std::move(started.error().text));
    }

    auto replacing = replace_dialer(*session.proxy->dialers, egress->dialer);
    co_await std::move(replacing);
    auto selecting = select_udp_lane(egress->config, egress->server_ip, "TunEgress", env.services);
    co_await std::move(selecting);
    session.engine_task = std::move(*started);
    session.egress_slot = std::move(slot);
    auto storing = set_config(session, egress->config);
    co_await std::move(storing);
    TLOG_INFO(kTarget, "[Service] mode hot-switched proxy -> tun node={}", egress->config.node_id);
    co_return SwitchResult{};
}

// The egress is neither retired nor discarded: its dialer goes on serving the proxies, whose slot
// holds its own share.
asio::awaitable<SwitchResult> hot_switch_to_proxy(ServiceSession& session, config::Config next) {
    ServiceEnv& env = *session.env;
    auto config = dial_config_copy(std::move(next));
    auto applying = apply_profile_async(env, config, false, "service_mode_switch_tun_stop");
    auto applied = co_await std::move(applying);
    // Returning here leaves the engine and egress slot untouched, so the session simply stays in
    // TUN mode.
    if (!applied) co_return std::unexpected("routing profile: " + applied.error());

    const auto ex = runtime_executor(co_await asio::this_coro::executor);
    // Emptying the member, together with the engine task below, is what lets a later
    // hot_switch_to_tun pass its already-running check.
    if (auto slot = std::exchange(session.egress_slot, nullptr)) {
        auto reading = env.egress.current(*slot);
        if (auto egress = co_await std::move(reading))
            engine::tun::release_bypass_routes(ex, env.services.bypass, egress->lease, std::chrono::seconds(0));
    }
    // The order matters: the signal and the pause (300 ms by default) give the engine time to end
    // by itself, the abort ends it if it has not, and only then are the globals and routes it
    // worked with cleared.
    engine::tun::signal_tun_stop();
    co_await runtime::sleep_for(env.tun_stop_pause);
    std::exchange(session.engine_task, runtime::Task<void>{}).abort();
    engine::tun::clear_tun_globals();
    env.cleanup_routes();

    // Copied out first, because the store moves `config` before the log line needs the id.
    const auto node_id = config.node_id;
    auto storing = set_config(session, std::move(config));
    co_await std::move(storing);
    TLOG_INFO(kTarget, "[Service] mode hot-switched tun -> proxy node={}", node_id);
    co_return SwitchResult{};
}

}  // namespace tessel
