#pragma once
// The service-mode session: the running pipeline (dialer slot, local proxies and, in TUN mode,
// the egress slot and the TUN engine) behind one process-wide read-write lock. The dispatcher
// builds and swaps it on the app's commands; the host tears it down at service stop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "engine/routing_profile.hpp"
#include "runtime/io_error.hpp"
#include "runtime/rwlock.hpp"
#include "runtime/task.hpp"
#include "tessel/dial/dial_services.hpp"
#include "tessel/dial/dial_trait.hpp"
#include "tessel/dial/tun_egress.hpp"
#include "tessel/tun/engine.hpp"
#include "tessel/urltest/node_fingerprint.hpp"
#include "tessel/urltest/urltest_runner.hpp"

namespace tessel {

// A value under its own asynchronous read-write lock, held only for a copy or a change.
template <class T>
class Locked {
  public:
    explicit Locked(T value) : value_(std::move(value)) {}

    boost::asio::awaitable<T> copy() {
        auto guard = co_await lock_.read();
        co_return value_;
    }
    template <class F>
    boost::asio::awaitable<void> change(F f) {
        auto guard = co_await lock_.write();
        f(value_);
    }

  private:
    runtime::AsyncRwLock lock_;
    T value_;
};

// What the session's listeners share: the Config the session was built with, its dialer slot
// and the running flag the dispatcher reports.
struct ProxyContext {
    ProxyContext(config::Config c, SharedDialerSlot slot) : config(std::move(c)), dialers(std::move(slot)) {}
    const config::Config config;
    const SharedDialerSlot dialers;
    std::atomic<bool> running{true};
};

// The egress operations the session uses. The process's set is the real one; a test brings
// fakes where a real node or adapter is not the point.
struct EgressOps {
    std::function<std::uint64_t()> next_generation;
    std::function<boost::asio::awaitable<std::expected<SharedTunEgress, std::string>>(config::Config,
                                                                                      std::uint64_t)>
        prepare;
    std::function<void(SharedTunEgress, std::string_view reason)> discard;
    std::function<void(SharedTunEgress)> retire;
    // The pre-swap probe: its elapsed milliseconds, or the text of its error.
    std::function<boost::asio::awaitable<std::expected<std::uint64_t, std::string>>(SharedDialer)> probe;
    // The background probe after a swap; nobody waits for it.
    std::function<boost::asio::awaitable<void>(SharedTunEgress, std::string phase)> probe_task;
    std::function<SharedTunEgressSlot(SharedTunEgress first)> make_slot;
    std::function<boost::asio::awaitable<SharedTunEgress>(TunEgressSlot&)> current;
    // As TunEgressSlot::install_if_newer.
    std::function<boost::asio::awaitable<std::optional<SharedTunEgress>>(TunEgressSlot&, SharedTunEgress,
                                                                         std::uint64_t& current_gen)>
        install;
    // The engine's dial function over the session's egress slot.
    std::function<tun::TunDialFn(SharedTunEgressSlot)> dial_fn;
};

// Everything the session and the dispatcher reach outside themselves, with the limits they
// apply. Tests shorten the limits and replace the engine start.
struct ServiceEnv {
    // Installs a routing profile; blocks while it reads rule-set files (run on the blocking pool).
    using ApplyProfile =
        std::function<engine::ApplyOutcome(const config::Config&, bool force, std::string_view reason)>;
    // Gives the engine task body for one run; the task ends when the engine does.
    using StartEngine = std::function<boost::asio::awaitable<Status>(tun::TunEngineOptions)>;

    DialServices& services;
    ApplyProfile apply_profile;
    StartEngine start_engine;
    EgressOps egress;
    RecentUrlTests& recent;
    UrlTestServices& urltests;
    // Stops and undoes the TUN data path's system changes (cleanup_tun_routes); never fails.
    std::function<void()> cleanup_routes;
    // The forced fake-IP save of a teardown.
    std::function<void()> persist_fakeip;
    // Keeps a request's file paths inside the service's folders; none in tests that need no files.
    std::function<std::expected<void, std::string>(config::Config&)> confine_paths;

    std::chrono::milliseconds routes_ready_limit{10000};
    // Between the stop signal and the abort of the engine task.
    std::chrono::milliseconds tun_stop_pause{300};
    // How long a recent pre-swap probe or URL test vouches for a node.
    std::chrono::milliseconds probe_vouch{30000};
    std::chrono::seconds retired_bypass_hold{120};
};

// The process's environment (real engine, egress, profile and clean-up).
ServiceEnv& service_env();

// One running pipeline. Moved as a whole; dropping it releases its shares.
struct ServiceSession {
    std::shared_ptr<ProxyContext> proxy;
    SharedTunEgressSlot egress_slot;  // TUN mode only
    std::shared_ptr<Locked<config::Config>> config;
    runtime::Task<void> http_task;
    runtime::Task<void> socks_task;
    runtime::Task<void> engine_task;  // TUN mode only
    // The environment the session was built in; its teardown uses the same.
    ServiceEnv* env = nullptr;
};

// SERVICE_SESSION: the optional session behind the lock every command orders on.
class ServiceSessionSlot {
  public:
    runtime::AsyncRwLock lock;
    // Read or change only while holding `lock` (read side to read, write side to change).
    std::optional<ServiceSession> session;
};

// The process-wide slot.
ServiceSessionSlot& service_session();

// The dial copy of a Config: an "anytls" node loses its entry candidates.
config::Config dial_config_copy(config::Config config);

// Builds the pipeline for `config`. The caller holds the slot's write side and has no session
// running. Every statistics counter a session resets is reset first, whatever follows.
boost::asio::awaitable<std::expected<ServiceSession, std::string>> service_init(config::Config config,
                                                                                ServiceEnv& env);

// Stops everything the session started; the session is already out of the slot.
boost::asio::awaitable<void> teardown_session(ServiceSession session);

inline constexpr auto kShutdownLimit = std::chrono::seconds(8);

// Takes the running session out under the write side and tears it down. Returns within
// `limit` (a teardown that overruns is logged as abnormal and goes on in the background, still
// holding the lock); with none running it only takes and releases the lock. Never fails; false
// when the teardown overran.
boost::asio::awaitable<bool> shutdown_session(ServiceSessionSlot& slot,
                                              std::chrono::milliseconds limit = kShutdownLimit);
// The same on the process-wide slot.
boost::asio::awaitable<bool> shutdown_session();

// Whether the running session, if any, is in TUN mode; waits for the read side.
boost::asio::awaitable<bool> session_tun_active(ServiceSessionSlot& slot);

// Task bodies of the session. A listener that ends with an error logs it and is not restarted.
boost::asio::awaitable<void> http_proxy_task(boost::asio::ip::tcp::acceptor listener, std::uint16_t port,
                                             SharedDialerSlot slot);
boost::asio::awaitable<void> socks5_proxy_task(boost::asio::ip::tcp::acceptor listener, std::uint16_t port,
                                               SharedDialerSlot slot);
// Runs one engine to its end; an engine that ends with an error is an abnormal disconnect,
// logged and written to the service log. Changes nothing of the session.
boost::asio::awaitable<void> tun_engine_watch_task(ServiceEnv::StartEngine start, tun::TunEngineOptions options);

// Starts the engine over `slot` and waits for its routes (shared by the TUN start and the hot
// switch to TUN). On failure the engine is aborted, the TUN globals cleared and the routes
// cleaned up; the text is the reply's, the reason the egress discard's.
struct EngineStartError {
    std::string text;
    std::string_view discard_reason;
};
boost::asio::awaitable<std::expected<runtime::Task<void>, EngineStartError>> start_tun_engine(
    ServiceEnv& env, SharedTunEgressSlot slot, std::string server, std::uint16_t mtu);

// The routing profile install on the blocking pool.
boost::asio::awaitable<engine::ApplyOutcome> apply_profile_async(ServiceEnv& env, config::Config config,
                                                                 bool force, std::string reason);

}  // namespace tessel
