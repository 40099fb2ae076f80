#pragma once
// The service-mode control API: each route turns its request into one command (a name and a
// JSON parameter) for the dispatcher, which owns the session; POST /stop bounds its command to
// 4 s and restarts the process when that passes, POST /urltest/stream runs the console's stream.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tessel/control/http_server.hpp"

namespace tessel {

using CommandResult = std::expected<boost::json::value, std::string>;
// dispatch_command's form; tests put a fake in its place.
using CommandFn = std::function<boost::asio::awaitable<CommandResult>(std::string, boost::json::value)>;

struct ServiceRouteSettings {
    // How long POST /stop waits for its command.
    std::chrono::steady_clock::duration stop_limit = std::chrono::seconds(4);
    // From the stop time-out to the end of the process.
    std::chrono::steady_clock::duration exit_delay = std::chrono::milliseconds(200);
    // Ends the process after a stop time-out (exit_after_stop_timeout unless replaced).
    std::function<void()> exit_process;
    // Whether the session runs in TUN mode (session_tun_active unless replaced).
    std::function<boost::asio::awaitable<bool>()> tun_active;
};

std::shared_ptr<HttpRouter> build_service_router(CommandFn command, ServiceRouteSettings settings = {});

// The parameter of "latency": `server` as given (empty included) and `port` when it reads as an
// unsigned 64-bit decimal number after at most one "+"; nothing else.
boost::json::object latency_params(const std::map<std::string, std::string>& query);

// The command's value, or {"error": text} for its error text; never fails, no time limit.
boost::asio::awaitable<boost::json::value> run_command(CommandFn command, std::string name,
                                                       boost::json::value params);

// POST /stop: "stop" within the limit, else the self-restart.
boost::asio::awaitable<HttpResponse> service_stop_handler(CommandFn command, ServiceRouteSettings settings);

// Waits `delay`, then calls `exit_process`.
boost::asio::awaitable<void> exit_after_stop_timeout_task(std::chrono::steady_clock::duration delay,
                                                          std::function<void()> exit_process);

// The end of a process whose stop overran: undoes the TUN routes, firewall rule, DNS setting and
// bypass routes and saves the fake-IP state (at most 3 s), then exits with code 2 so the service
// manager restarts it.
[[noreturn]] void exit_after_stop_timeout();

// Runs `work` on a thread of its own and waits for it at most `limit`: a wedged runtime or lock
// cannot hold the caller. True when it finished in time.
bool run_bounded(std::function<void()> work, std::chrono::steady_clock::duration limit);

}  // namespace tessel
