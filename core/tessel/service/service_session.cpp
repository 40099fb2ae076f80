/*
 * Builds, runs and tears down the pipeline behind the service session, in proxy or TUN mode.
 * service_init prepares a dialer or egress, applies the routing profile, binds both local ports
 * and only then spawns the listeners; TUN mode also starts the engine and waits for its routes.
 * Each failure on the way gives back what was already acquired. The listeners share one dialer
 * slot. Shutdown takes the session out of its slot under the write lock and hands it to
 * teardown_session, whose order lets a following start bind the same ports.
 */
#include "tessel/service/service_session.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "engine/router.hpp"
#include "engine/tun/run_state.hpp"
#include "runtime/log.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "tessel/base/log_targets.hpp"
#include "tessel/base/task_executor.hpp"
#include "tessel/dial/dialer_build.hpp"
#include "tessel/dial/udp_lane.hpp"
#include "tessel/proxy/proxy.hpp"
#include "tessel/objects/process_objects.hpp"
#include "tessel/service/service_log.hpp"
#include "tessel/stats/stats.hpp"

namespace tessel {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kListenerStopLimit = std::chrono::seconds(1);

// What a start that fails after its dialer exists gives back: an egress that never carried
// traffic is discarded, a proxy-mode dialer closed (its pool maintenance would otherwise keep it
// alive and dialling).
void abandon_dialer(ServiceEnv& env, const SharedTunEgress& egress, const SharedDialer& dialer,
                    std::string_view reason) {
    // An egress holds the same dialer that service_init passes beside it, so the egress is tested
    // first and the dialer is closed directly only when there is no egress.
    if (egress)
        env.egress.discard(egress, reason);
    else if (dialer)
        close_dialer(*dialer);
}

// The error is logged here and also returned with the proxy's name in front, so the caller can
// pass the text on as it is.
asio::awaitable<std::expected<tcp::acceptor, std::string>> bind_listener(std::uint16_t port, std::string_view name) {
    auto binding = proxy::bind_local_port(port);
    auto bound = co_await std::move(binding);
    if (!bound) {
        auto text = fmt::format("{} proxy: {}", name, bound.error().text);
        TLOG_ERROR(kTarget, "{}", text);
        co_return std::unexpected(std::move(text));
    }
    co_return std::move(*bound);
}

}  // namespace

// Created on first use and never destroyed, so a teardown task that still refers to the slot after
// its caller stopped waiting has a valid object.
ServiceSessionSlot& service_session() {
    static auto* slot = new ServiceSessionSlot;
    return *slot;
}

// Works on its by-value copy, so the caller's config keeps its candidates; types other than
// "anytls" come back unchanged.
config::Config dial_config_copy(config::Config config) {
    if (config.type == "anytls") config.anytls_entry_candidates.clear();
    return config;
}

// Applying the profile is a blocking call, so it runs off the coroutine's executor. The closure
// owns copies of the function, config and reason and refers to neither env nor this coroutine's
// frame.
asio::awaitable<engine::ApplyOutcome> apply_profile_async(ServiceEnv& env, config::Config config, bool force,
                                                          std::string reason) {
    auto apply = [apply = env.apply_profile, config = std::move(config), force, reason = std::move(reason)] {
        return apply(config, force, reason);
    };
    auto applying = runtime::spawn_blocking(std::move(apply));
    co_return co_await std::move(applying);
}

asio::awaitable<void> http_proxy_task(tcp::acceptor listener, std::uint16_t port, SharedDialerSlot slot) {
    proxy::ProxyEnv env = process_objects::proxy_env(std::move(slot));
    auto serving = proxy::serve_http_proxy(std::move(listener), port, std::move(env));
    auto r = co_await std::move(serving);
    // A listener stopped by its session's teardown ends silently.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (!r && cs.cancelled() == asio::cancellation_type::none) TLOG_ERROR(kTarget, "HTTP proxy: {}", r.error().text);
}

asio::awaitable<void> socks5_proxy_task(tcp::acceptor listener, std::uint16_t port, SharedDialerSlot slot) {
    proxy::ProxyEnv env = process_objects::proxy_env(std::move(slot));
    auto serving = proxy::serve_socks5_proxy(std::move(listener), port, std::move(env));
    auto r = co_await std::move(serving);
    // A listener stopped by its session's teardown ends silently.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (!r && cs.cancelled() == asio::cancellation_type::none) TLOG_ERROR(kTarget, "SOCKS5 proxy: {}", r.error().text);
}

// Watches the engine until it ends. A clean end is silent; a failure goes to both the logging
// facade and the service log. Nothing is torn down here.
asio::awaitable<void> tun_engine_watch_task(ServiceEnv::StartEngine start, tun::TunEngineOptions options) {
    // The engine owns its inputs: the routes-ready sender goes with it, so a start still waiting
    // sees it dropped when the engine ends without a signal.
    auto running = start(std::move(options));
    Status r = co_await std::move(running);
    if (r) co_return;
    const auto text = "TUN_ENGINE_EXITED: " + r.error().text;
    TLOG_ERROR(kTarget, "[Service] ERR ABNORMAL DISCONNECT: {}", text);
    append_service_log("ERR ABNORMAL SERVICE " + text);
}

// Spawns the engine, then waits for its routes-ready signal. On success the caller owns the
// running task; on failure the engine has been aborted and its routes cleaned up, but the egress
// is still the caller's to discard, using the reason in the error.
asio::awaitable<std::expected<runtime::Task<void>, EngineStartError>> start_tun_engine(ServiceEnv& env,
                                                                                     SharedTunEgressSlot slot,
                                                                                     std::string server,
                                                                                     std::uint16_t mtu) {
    auto channel = tun::RoutesReady::make();
    auto ready = std::move(channel.second);
    tun::TunEngineOptions options{.routes_ready = std::move(channel.first),
                                  .dial_fn = env.egress.dial_fn(std::move(slot)),
                                  .server = std::move(server),
                                  .mtu = mtu,
                                  .tcp = process_objects::tun_tcp_env(),
                                  .udp = process_objects::forwarder_env()};
    const auto ex = runtime_executor(co_await asio::this_coro::executor);
    auto engine = runtime::spawn_task(ex, tun_engine_watch_task(env.start_engine, std::move(options)));

    auto receiving = ready.recv();
    auto bounded = runtime::with_timeout(std::move(receiving), env.routes_ready_limit);
    auto signal = co_await std::move(bounded);
    // Three layers are tested in order: the wait ended within the limit, the sender was not
    // dropped unsent, and the engine reported success. The error branches below take them in the
    // same order, so each dereference there is valid.
    if (signal && *signal && **signal) {
        TLOG_INFO(kTarget, "[Service] TUN routes configured, pipeline ready");
        co_return engine;
    }

    EngineStartError e;
    if (!signal) {
        // An engine that never reports cannot be told from one stuck half-way: a pipeline
        // whose routes may be missing is not declared ready.
        const auto ms = env.routes_ready_limit.count();
        // Whole seconds are shown as seconds: 15000 gives "15s", while 1500 gives "1500ms".
        const auto limit = ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
        TLOG_ERROR(kTarget, "[Service] TUN routes-ready signal timeout ({})", limit);
        e = {"TUN routes were not configured within " + limit, "service_start_tun_routes_timeout"};
    } else if (!*signal) {
        e = {"TUN engine exited before routes were configured", "service_start_tun_exited_before_ready"};
    } else {
        e = {"TUN configure_routes failed: " + (*signal)->error(), "service_start_tun_configure_failed"};
    }
    // The abort ends the engine; the stop signal first, so a data path it had started lets go
    // of its session before the slots are emptied, and the route clean-up undoes the rest.
    engine::tun::signal_tun_stop();
    engine.abort();
    engine::tun::clear_tun_globals();
    env.cleanup_routes();
    co_return std::unexpected(std::move(e));
}

// Returns a session only when every part is up, and an error text otherwise. It does not touch the
// session slot; storing the result is up to the caller.
asio::awaitable<std::expected<ServiceSession, std::string>> service_init(config::Config given, ServiceEnv& env) {
    reset_session_statistics(process_objects::stats_sources());
    auto config = dial_config_copy(std::move(given));
    // Any effective mode other than "proxy" takes the TUN path.
    const bool proxy_mode = config::effective_mode(config) == "proxy";

    SharedDialer dialer;
    SharedTunEgress egress;
    std::string server_ip;
    if (proxy_mode) {
        auto building = build_dialer(config, env.services);
        auto built = co_await std::move(building);
        if (!built) co_return std::unexpected(std::move(built.error()));
        dialer = std::move(built->dialer);
        server_ip = std::move(built->resolved);
    } else {
        const auto generation = env.egress.next_generation();
        auto preparing = env.egress.prepare(config, generation);
        auto prepared = co_await std::move(preparing);
        if (!prepared) co_return std::unexpected(std::move(prepared.error()));
        egress = std::move(*prepared);
        dialer = egress->dialer;
        server_ip = egress->server_ip;
    }

    // Stays null in proxy mode, which is how teardown_session later knows that there are no bypass
    // routes to release.
    SharedTunEgressSlot egress_slot = egress ? env.egress.make_slot(egress) : nullptr;
    auto dialers = std::make_shared<DialerSlot>(dialer);
    auto proxy = std::make_shared<ProxyContext>(config, dialers);

    // The profile is applied with force set and before any listener exists, so no local connection
    // is served under the previous rules.
    auto applying = apply_profile_async(env, config, true, "service_init");
    auto applied = co_await std::move(applying);
    if (!applied) {
        abandon_dialer(env, egress, dialer, "service_init_routing_profile_failed");
        co_return std::unexpected("routing profile init: " + applied.error());
    }

    // Both ports are bound before the session counts as started: a session whose proxy cannot
    // listen is a failed start, not a running one.
    auto binding_http = bind_listener(config.proxy_port, "HTTP");
    auto http_listener = co_await std::move(binding_http);
    if (!http_listener) {
        abandon_dialer(env, egress, dialer, "service_init_listener_failed");
        co_return std::unexpected(std::move(http_listener.error()));
    }
    auto binding_socks = bind_listener(config.socks_port, "SOCKS5");
    auto socks_listener = co_await std::move(binding_socks);
    if (!socks_listener) {
        abandon_dialer(env, egress, dialer, "service_init_listener_failed");
        co_return std::unexpected(std::move(socks_listener.error()));
    }

    const auto ex = runtime_executor(co_await asio::this_coro::executor);
    ServiceSession session;
    // The session keeps a bare pointer, so the environment must outlive it; teardown_session reads
    // it back from here.
    session.env = &env;
    session.http_task = runtime::spawn_task(ex, http_proxy_task(std::move(*http_listener), config.proxy_port, dialers));
    session.socks_task =
        runtime::spawn_task(ex, socks5_proxy_task(std::move(*socks_listener), config.socks_port, dialers));

    // The UDP lane is chosen before the engine starts, so it is settled by the time the tunnel can
    // carry traffic.
    if (!proxy_mode) {
        auto selecting = select_udp_lane(egress->config, server_ip, "Service", env.services);
        co_await std::move(selecting);
        auto starting = start_tun_engine(env, egress_slot, server_ip, config.tun_mtu);
        auto started = co_await std::move(starting);
        // start_tun_engine has already undone its own part, which leaves the two listeners and the
        // egress. The listeners are aborted before the egress they dial through is discarded.
        if (!started) {
            session.socks_task.abort();
            session.http_task.abort();
            env.egress.discard(egress, started.error().discard_reason);
            co_return std::unexpected(std::move(started.error().text));
        }
        session.engine_task = std::move(*started);
    }

    TLOG_INFO(kTarget, "[Service] pipeline initialized: mode={} type={} server={}:{}", proxy_mode ? "proxy" : "tun",
              config::normalize_node_kind(config.type), config.server, config.server_port);
    session.proxy = std::move(proxy);
    session.egress_slot = std::move(egress_slot);
    // The config is moved from last, because the log line above and the earlier steps still read
    // it.
    session.config = std::make_shared<Locked<config::Config>>(std::move(config));
    co_return std::move(session);
}

// Takes the session by value, so it is the sole owner of the tasks it stops. The steps depend on
// their order: dialling ends first, then bypass routes and listeners, then the engine, and the
// global TUN state and routes are cleared last.
asio::awaitable<void> teardown_session(ServiceSession session) {
    // The dialer goes first, so nothing dials any more while the rest stops.
    auto reading = session.proxy->dialers->current();
    if (auto dialer = co_await std::move(reading)) close_dialer(*dialer);

    ServiceEnv& env = *session.env;
    const auto ex = runtime_executor(co_await asio::this_coro::executor);
    if (session.egress_slot) {
        // Asks the slot for its current egress, since a newer one may have been installed after
        // the start; the lease to release is that one's.
        auto current = env.egress.current(*session.egress_slot);
        if (auto egress = co_await std::move(current))
            engine::tun::release_bypass_routes(ex, env.services.bypass, egress->lease, std::chrono::seconds(0));
    }
    session.http_task.abort();
    session.socks_task.abort();

    // The engine gets the stop signal and a pause to wind down by itself before the abort cuts it
    // off. In proxy mode engine_task was never assigned, and the same steps run on the empty task.
    engine::tun::signal_tun_stop();
    co_await runtime::sleep_for(env.tun_stop_pause);
    session.engine_task.abort();
    // A rebuild binds the same ports right after: the aborted listeners must have let go.
    for (auto* listener : {&session.http_task, &session.socks_task}) {
        // Each listener has its own limit, so two stuck ones delay the teardown by about two
        // seconds at most; a time-out is ignored and the clean-up goes on.
        auto joining = listener->join();
        auto bounded = runtime::with_timeout(std::move(joining), kListenerStopLimit);
        (void)co_await std::move(bounded);
    }
    env.persist_fakeip();
    engine::tun::clear_tun_globals();
    env.cleanup_routes();
}

// True means the teardown finished, or that there was no session to stop; false means only that
// the wait ended. Time spent waiting for the session lock counts towards the limit. The slot must
// outlive the task, which refers to it after a time-out.
asio::awaitable<bool> shutdown_session(ServiceSessionSlot& slot, std::chrono::milliseconds limit) {
    // The teardown is a task of its own: once it has the session it runs to its end, even when
    // the caller stops waiting for it.
    auto body = [&slot]() -> asio::awaitable<void> {
        // The write lock is held until the teardown ends, so a command that needs the lock cannot
        // start a new session while the old one still holds ports and routes.
        auto guard = co_await slot.lock.write();
        // The slot is emptied before the teardown starts, so a second shutdown waiting on the lock
        // finds nothing and does not tear down twice.
        auto running = std::exchange(slot.session, std::nullopt);
        if (!running) co_return;
        auto tearing = teardown_session(std::move(*running));
        co_await std::move(tearing);
    };
    const auto ex = runtime_executor(co_await asio::this_coro::executor);
    auto job = runtime::spawn_task(ex, std::move(body));
    // The limit bounds the join, not the job: when it passes, the wait is dropped and the spawned
    // task carries on.
    auto joined = job.join();
    auto bounded = runtime::with_timeout(std::move(joined), limit);
    auto done = co_await std::move(bounded);
    if (done) co_return true;
    TLOG_ERROR(kTarget, "[Service] session teardown exceeded {} ms", limit.count());
    append_service_log("ERR ABNORMAL SERVICE SESSION_TEARDOWN_TIMEOUT");
    co_return false;
}

asio::awaitable<bool> shutdown_session() {
    auto shutting = shutdown_session(service_session());
    co_return co_await std::move(shutting);
}

// Reads under the shared lock, so it waits while a teardown holds the write lock. With no session
// the answer is false.
asio::awaitable<bool> session_tun_active(ServiceSessionSlot& slot) {
    auto guard = co_await slot.lock.read();
    if (!slot.session) co_return false;
    auto copying = slot.session->config->copy();
    const auto config = co_await std::move(copying);
    co_return config::effective_mode(config) == "tun";
}

}  // namespace tessel
