/*
 * Maps HTTP requests to named commands and turns each outcome into a JSON response. Most routes go
 * through command_reply and run_command, where a command's error text becomes an ordinary JSON
 * object; routes with a body parse it first and answer a parse error without running the command.
 * The stop route differs: it races its command against a limit and, when the limit passes, answers
 * with an error and schedules the end of the process. The URL test stream bypasses the commands
 * and asks the session only whether it is in TUN mode.
 */
#include "tessel/service/service_routes.hpp"

#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "engine/fakeip.hpp"
#include "engine/tun/tun_cleanup.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "tessel/base/task_executor.hpp"
#include "tessel/control/json_routes.hpp"
#include "tessel/control/urltest_routes.hpp"
#include "tessel/service/service_log.hpp"
#include "tessel/service/service_session.hpp"

namespace tessel {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr auto kExitCleanupLimit = std::chrono::seconds(3);
constexpr int kStopTimeoutExitCode = 2;

// Parses a whole string as a decimal number. "+8080" gives 8080, while "", "+", "++1", "-1" and "
// 80" give nothing, and so does 18446744073709551616, one past the largest 64-bit value, which
// from_chars reports as out of range.
std::optional<std::uint64_t> read_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Success and command error leave here through the same HttpResponse::json call, since run_command
// has already folded the error into the value.
asio::awaitable<HttpResponse> command_reply(CommandFn command, std::string name, json::value params) {
    auto running = tessel::run_command(std::move(command), std::move(name), std::move(params));
    auto v = co_await std::move(running);
    co_return HttpResponse::json(v);
}

// Bodies that are not JSON are refused before the command.
asio::awaitable<HttpResponse> body_command_reply(CommandFn command, std::string name, HttpRequest req) {
    auto body = json_body(req);
    if (!body) co_return std::move(body.error());
    auto replying = command_reply(std::move(command), std::move(name), std::move(*body));
    co_return co_await std::move(replying);
}

// The handler may be called many times, so it hands copies of the command and name to each request
// and keeps its own. Routes without a body pass JSON null as the parameter.
HttpHandler command_route(CommandFn command, std::string name) {
    return [command, name](HttpRequest) { return command_reply(command, name, nullptr); };
}

// The parameter is the JSON body as received, whatever its type.
HttpHandler body_command_route(CommandFn command, std::string name) {
    return [command, name](HttpRequest req) { return body_command_reply(command, name, std::move(req)); };
}

// The body is checked before the mode is read, so a malformed request does not wait for the
// session lock behind the default tun_active.
asio::awaitable<HttpResponse> service_urltest_stream(std::function<asio::awaitable<bool>()> tun_active,
                                                     HttpRequest req) {
    auto body = json_body(req);
    if (!body) co_return std::move(body.error());
    auto reading = tun_active();
    const bool tun = co_await std::move(reading);
    auto streaming = control::urltest_stream_handler(std::move(*body), tun, urltest_services());
    co_return co_await std::move(streaming);
}

}  // namespace

// A port that does not parse is left out without failing the request: server=a with port=x gives
// an object holding just "server".
json::object latency_params(const std::map<std::string, std::string>& query) {
    json::object o;
    if (auto it = query.find("server"); it != query.end()) o["server"] = it->second;
    if (auto it = query.find("port"); it != query.end())
        if (auto port = read_u64(it->second)) o["port"] = *port;
    return o;
}

asio::awaitable<json::value> run_command(CommandFn command, std::string name, json::value params) {
    auto dispatching = command(std::move(name), std::move(params));
    auto r = co_await std::move(dispatching);
    if (r) co_return std::move(*r);
    json::object o;
    o["error"] = r.error();
    co_return o;
}

// The result has two layers: the outer one is empty when the limit passed, the inner one holds the
// command's value or its error text. A command that fails within the limit is therefore an
// ordinary error reply and does not end the process.
asio::awaitable<HttpResponse> service_stop_handler(CommandFn command, ServiceRouteSettings settings) {
    auto stopping = command("stop", nullptr);
    auto bounded = runtime::with_timeout(std::move(stopping), settings.stop_limit);
    auto finished = co_await std::move(bounded);
    if (finished) {
        if (*finished) co_return HttpResponse::json(**finished);
        co_return HttpResponse::error(finished->error());
    }
    // The stop was abandoned where it stood; only a new process is sure to hold nothing.
    append_service_log("ERR ABNORMAL SERVICE HTTP_STOP_TIMEOUT_SELF_RESTART");
    // The exit runs as a separate task, so this handler can return its reply first; exit_delay is
    // the time left for that reply to go out.
    const auto ex = runtime_executor(co_await asio::this_coro::executor);
    auto exiting = exit_after_stop_timeout_task(settings.exit_delay, settings.exit_process);
    runtime::spawn_task(ex, std::move(exiting));
    co_return HttpResponse::error("service stop timed out; restarting service process");
}

asio::awaitable<void> exit_after_stop_timeout_task(std::chrono::steady_clock::duration delay,
                                                   std::function<void()> exit_process) {
    auto sleeping = runtime::sleep_for(delay);
    co_await std::move(sleeping);
    exit_process();
}

// The thread is detached because joining it would wait for the very work that may hang. The work
// must not throw: an exception leaving a thread function terminates the process.
bool run_bounded(std::function<void()> work, std::chrono::steady_clock::duration limit) {
    struct Done {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared ownership keeps the mutex and condition variable alive for a thread that finishes
    // after the caller has given up and returned.
    auto state = std::make_shared<Done>();
    std::thread([state, work = std::move(work)] {
        work();
        std::lock_guard lock(state->mu);
        state->done = true;
        state->cv.notify_all();
    }).detach();
    std::unique_lock lock(state->mu);
    // The predicate covers work that finished before this wait began, whose notification nobody
    // heard, as well as spurious wake-ups.
    return state->cv.wait_for(lock, limit, [&] { return state->done; });
}

// The clean-up is best effort, as its result is ignored. The process then ends through _exit,
// which runs no static destructors or atexit handlers, so a thread still stuck in the clean-up
// cannot delay the exit.
void exit_after_stop_timeout() {
    // The pipeline may still hold the machine's routes; the next process starts clean anyway,
    // but the time until it does should not leave traffic going into a dead tunnel.
    (void)run_bounded(
        [] {
            engine::tun::cleanup_tun_routes();
            engine::fakeip_persist(engine::fakeip_pool(), true);
        },
        kExitCleanupLimit);
    ::_exit(kStopTimeoutExitCode);
}

// The defaults must be filled in before the routes are registered, because the stop and stream
// handlers capture copies of the settings and would otherwise hold empty functions.
std::shared_ptr<HttpRouter> build_service_router(CommandFn command, ServiceRouteSettings settings) {
    if (!settings.exit_process) settings.exit_process = [] { exit_after_stop_timeout(); };
    if (!settings.tun_active) settings.tun_active = [] { return session_tun_active(service_session()); };
    auto router = std::make_shared<HttpRouter>();
    router->route(HttpMethod::Get, "/status", command_route(command, "status"));
    router->route(HttpMethod::Get, "/stats", command_route(command, "stats"));
    router->route(HttpMethod::Get, "/logs", command_route(command, "logs"));
    router->route(HttpMethod::Post, "/switch", body_command_route(command, "switch"));
    router->route(HttpMethod::Post, "/set-routing-profile", body_command_route(command, "set_routing_profile"));
    router->route(HttpMethod::Post, "/urltest", body_command_route(command, "urltest"));
    router->route(HttpMethod::Post, "/stop",
                  [command, settings](HttpRequest) { return service_stop_handler(command, settings); });
    router->route(HttpMethod::Get, "/latency",
                  [command](HttpRequest req) { return command_reply(command, "latency", latency_params(req.query)); });
    auto tun_active = settings.tun_active;
    router->route(HttpMethod::Post, "/urltest/stream",
                  [tun_active](HttpRequest req) { return service_urltest_stream(tun_active, std::move(req)); });
    return router;
}

}  // namespace tessel
