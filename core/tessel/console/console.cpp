// The console run. Start-up is strictly sequential; a fatal error ends the process at once.

#include "tessel/console/console.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "config/config.hpp"
#include "engine/fakeip.hpp"
#include "engine/routing_profile.hpp"
#include "engine/tun/run_state.hpp"
#include "engine/tun/tun_cleanup.hpp"
#include "engine/tun/tun_system.hpp"
#include "platform/signal_wait.hpp"
#include "runtime/event.hpp"
#include "runtime/io_error.hpp"
#include "runtime/log.hpp"
#include "runtime/log_setup.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "srs/rule_set.hpp"
#include "tessel/base/log_targets.hpp"
#include "tessel/base/task_executor.hpp"
#include "tessel/console/console_api.hpp"
#include "tessel/console/console_dialer.hpp"
#include "tessel/console/console_state.hpp"
#include "tessel/objects/process_objects.hpp"
#include "tessel/control/api_guard.hpp"
#include "tessel/control/config_paths.hpp"
#include "tessel/control/http_server.hpp"
#include "tessel/dial/dial_services.hpp"
#include "tessel/dial/server_resolution.hpp"
#include "tessel/dial/udp_lane.hpp"
#include "tessel/proxy/proxy.hpp"
#include "tessel/stats/stats.hpp"
#include "tessel/tun/console_dial.hpp"
#include "tessel/tun/engine.hpp"

namespace tessel {

const char* build_id();

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr unsigned kConsoleWorkers = 8;

[[noreturn]] void fatal_exit(int status) {
    log::flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

// The stops that happen before logging can say anything useful go to standard error.
[[noreturn]] void fatal_stderr(std::string_view step, std::string_view error) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(step.size()), step.data(),
                 static_cast<int>(error.size()), error.data());
    fatal_exit(1);
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

Result<std::string> read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(IoError::from_errno(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return fail(IoError::from_errno(errno));
    auto text = ss.str();
    if (!valid_utf8(text)) return fail(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
    return text;
}

asio::awaitable<void> http_proxy_task(tcp::acceptor listener, std::uint16_t port, SharedDialerSlot slot) {
    proxy::ProxyEnv env = process_objects::proxy_env(std::move(slot));
    auto serving = proxy::serve_http_proxy(std::move(listener), port, std::move(env));
    auto r = co_await std::move(serving);
    if (!r) TLOG_ERROR(kTarget, "HTTP proxy: {}", r.error().text);
}

asio::awaitable<void> socks5_proxy_task(tcp::acceptor listener, std::uint16_t port, SharedDialerSlot slot) {
    proxy::ProxyEnv env = process_objects::proxy_env(std::move(slot));
    auto serving = proxy::serve_socks5_proxy(std::move(listener), port, std::move(env));
    auto r = co_await std::move(serving);
    if (!r) TLOG_ERROR(kTarget, "SOCKS5 proxy: {}", r.error().text);
}

// The engine's failure ends the run: a machine routed into an engine that has gone would lose
// its network, so the console leaves through its shutdown steps and a non-zero status.
asio::awaitable<void> tun_engine_task(std::string server, SharedDialerSlot slot, std::uint16_t mtu,
                                      std::shared_ptr<runtime::Event> failed) {
    tun::TunEngineOptions options{.dial_fn = tun::console_tun_dial(std::move(slot)),
                                  .server = std::move(server),
                                  .mtu = mtu,
                                  .tcp = process_objects::tun_tcp_env(),
                                  .udp = process_objects::forwarder_env()};
    auto running = tun::run_tun_engine(std::move(options));
    auto r = co_await std::move(running);
    if (!r) {
        TLOG_ERROR(kTarget, "TUN engine: {}", r.error().text);
        failed->set();
    }
}

// Applying the profile reads rule-set files, which blocks.
asio::awaitable<engine::ApplyOutcome> apply_profile(config::Config config, std::string reason) {
    auto apply = [config = std::move(config), reason = std::move(reason)] {
        return engine::apply_engine_config(config, true, reason);
    };
    auto applying = runtime::spawn_blocking(std::move(apply));
    co_return co_await std::move(applying);
}

// Listens for the proxies before anything is announced: a taken port ends the start-up.
asio::awaitable<tcp::acceptor> bind_proxy(std::uint16_t port, std::string_view name) {
    auto binding = proxy::bind_local_port(port);
    auto bound = co_await std::move(binding);
    if (!bound) {
        TLOG_ERROR(kTarget, "{} proxy: {}", name, bound.error().text);
        fatal_exit(1);
    }
    co_return std::move(*bound);
}

std::shared_ptr<tcp::acceptor> bind_api(const asio::any_io_executor& ex) {
    auto listener = std::make_shared<tcp::acceptor>(runtime_executor(ex));
    boost::system::error_code ec;
    const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
    listener->open(at.protocol(), ec);
    if (!ec) listener->bind(at, ec);
    if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) fatal_stderr("bind API", IoError::from_error_code(ec).text);
    return listener;
}

// The API line, and the token on a line of its own when the console made it: the one who
// started it needs it, and it goes nowhere else (not to the log).
void announce(const tcp::endpoint& api, const ConsoleApiToken& token) {
    const auto address = fmt::format("{}:{}", api.address().to_string(), api.port());
    auto line = "API:" + address + "\n";
    if (token.made) line += token.token + "\n";
    if (std::fputs(line.c_str(), stdout) == EOF || std::fflush(stdout) != 0)
        fatal_stderr("write API line", IoError::from_errno(errno).text);
    TLOG_INFO(kTarget, "API server on {}", address);
}

// What the run leaves behind either way it ends: the fake-IP state on disk, no TUN routes,
// and the last statistics line.
void shutdown_steps(ConsoleState& state) {
    state.running.store(false);
    engine::fakeip_persist(engine::fakeip_pool(), true);
    engine::tun::signal_tun_stop();
    engine::tun::clear_tun_globals();
    engine::tun::cleanup_tun_routes();
    if (log::enabled(log::Level::Info, kTarget))
        TLOG_INFO(kTarget, "Stats: {}", json_sorted(stats_snapshot(process_objects::stats_sources())));
}

// After the stop signal the engine undoes what it set up and ends its tasks; it gets a little
// while for that, so that none of its tasks is left waiting when the runtime goes.
asio::awaitable<void> finish_engine(const runtime::Task<void>& engine_task) {
    if (!engine_task.valid()) co_return;
    auto joined = runtime::with_timeout(engine_task.join(), std::chrono::seconds(6));
    co_await std::move(joined);
}

enum class ConsoleEnd { Interrupted, ApiEnded, EngineFailed };

asio::awaitable<ConsoleEnd> console_serve(config::Config config, std::shared_ptr<const PathPolicy> paths) {
    const auto ex = co_await asio::this_coro::executor;

    // 6. Resolve.
    auto resolving = resolve_server_host(config, dial_services().resolver);
    const std::string resolved = co_await std::move(resolving);
    if (resolved != config.server)
        TLOG_INFO(kTarget, "Server pre-resolved for dialer: {} \u2192 {}", config.server, resolved);

    // 7. Dialer.
    auto building = build_console_dialer(config, resolved, dial_services());
    auto dialer = co_await std::move(building);
    if (!dialer) {
        TLOG_ERROR(kTarget, "{}", dialer.error());
        fatal_exit(1);
    }

    // 8. Slot and state.
    auto slot = std::make_shared<DialerSlot>(std::move(*dialer));
    auto state = std::make_shared<ConsoleState>(config, slot);
    state->paths = std::move(paths);

    // Ctrl+C is caught from here on, so one pressed while the rest of the start-up runs is
    // answered by the shutdown once the wait begins.
    auto installed = platform::SignalWait::install(runtime_executor(ex));
    if (!installed) fatal_stderr("Ctrl+C", installed.error().text);
    auto signals = std::move(*installed);

    auto binding_http = bind_proxy(config.proxy_port, "HTTP");
    auto http_listener = co_await std::move(binding_http);
    auto binding_socks = bind_proxy(config.socks_port, "SOCKS5");
    auto socks_listener = co_await std::move(binding_socks);

    // 9. Control API.
    auto router = build_console_router(state);
    auto api_listener = bind_api(ex);
    boost::system::error_code ec;
    const auto api_at = api_listener->local_endpoint(ec);
    if (ec) fatal_stderr("local addr", IoError::from_error_code(ec).text);

    // 10. Announce.
    auto token = console_api_token(std::getenv("BRENLOW_API_TOKEN"));
    if (!token) fatal_stderr("API token", token.error().text);
    announce(api_at, *token);

    // 11. Proxies; nothing awaits them, they end with the process.
    const auto rt = runtime_executor(ex);
    runtime::spawn_task(rt, http_proxy_task(std::move(http_listener), config.proxy_port, slot));
    runtime::spawn_task(rt, socks5_proxy_task(std::move(socks_listener), config.socks_port, slot));

    // 12. Routing profile.
    auto applying = apply_profile(config, "console_start");
    auto applied = co_await std::move(applying);
    if (!applied) {
        TLOG_ERROR(kTarget, "routing profile init: {}", applied.error());
        fatal_exit(1);
    }

    // 13. TUN.
    auto engine_failed = std::make_shared<runtime::Event>();
    runtime::Task<void> tun_engine;
    if (config::effective_mode(config) == "tun") {
        auto selecting = select_udp_lane(config, resolved, "Console", dial_services());
        co_await std::move(selecting);
        tun_engine = runtime::spawn_task(rt, tun_engine_task(resolved, slot, config.tun_mtu, engine_failed));
    }

    // Serving until Ctrl+C, the end of the API server or a failure of the TUN engine.
    auto guard = ApiGuard::with_token(api_at.port(), std::move(token->token), stats_counters().api_auth_refused);
    auto api = runtime::spawn_task(rt, serve_http(api_listener, router, api_request_guard(guard)));
    auto api_done = api.join();
    auto interrupted = signals->wait();
    auto engine_down = engine_failed->wait();
    auto either = runtime::either(std::move(api_done), std::move(interrupted), std::move(engine_down));
    auto first = co_await std::move(either);

    api.abort();
    auto joined = api.join();
    co_await std::move(joined);
    api_listener->close(ec);
    signals->remove();

    if (first.index() == 1) {
        TLOG_INFO(kTarget, "Shutting down...");
        shutdown_steps(*state);
        co_await finish_engine(tun_engine);
        co_return ConsoleEnd::Interrupted;
    }
    if (first.index() == 2) {
        shutdown_steps(*state);
        co_await finish_engine(tun_engine);
        co_return ConsoleEnd::EngineFailed;
    }
    // The app can no longer reach this process: leave nothing behind and say so by the status.
    const auto& ended = std::get<0>(first);
    if (!ended)
        TLOG_ERROR(kTarget, "API: the control API server failed");
    else if (!*ended)
        TLOG_ERROR(kTarget, "API: {}", ended->error().text);
    shutdown_steps(*state);
    co_await finish_engine(tun_engine);
    co_return ConsoleEnd::ApiEnded;
}

}  // namespace

void run_console(const std::string& config_path) {
    // 1. Logging.
    log::install_console_logging(config_path);
    // The system's routes and commands behind TUN mode and the bypass routes of every mode.
    if (auto installed = engine::tun::install_platform_tun_system(); !installed)
        TLOG_WARN(kTarget, "network configuration unavailable: {}", installed.error().text);
    // A run that was killed may have left the machine routed into its adapter with the
    // resolver pointed there: that goes first, whatever mode this run is in.
    engine::tun::recover_tun_leftovers();

    // 2. Read.
    auto text = read_text_file(config_path);
    if (!text) {
        TLOG_ERROR(kTarget, "read config {}: {}", config_path, text.error().text);
        fatal_exit(1);
    }
    // 3. Parse.
    auto parsed = config::read_config_text(*text);
    if (!parsed) {
        TLOG_ERROR(kTarget, "parse config: {}", parsed.error());
        fatal_exit(1);
    }
    // 4. Prepare.
    config::Config cfg = *parsed;
    if (cfg.type == "anytls") cfg.anytls_entry_candidates.clear();
    // Requests may name files only where this configuration already reads and writes.
    auto paths = std::make_shared<const PathPolicy>(console_path_policy(cfg, config_path));
    srs::set_rule_set_reader(confined_rule_set_reader(paths->read_roots));

    // 5. Banner.
    TLOG_INFO(kTarget, "Tessel core build: git={}", build_id());
    TLOG_INFO(kTarget, "Tessel: mode={} type={} server={}:{}", config::effective_mode(cfg),
              config::normalize_node_kind(cfg.type), cfg.server, cfg.server_port);

    runtime::Runtime rt(kConsoleWorkers);
    const auto end = rt.block_on(console_serve(std::move(cfg), std::move(paths)));
    rt.shutdown();
    if (end != ConsoleEnd::Interrupted) fatal_exit(1);
}

}  // namespace tessel
