/*
 * Measures how long a TCP connect to a server takes and starts URL tests whose results are
 * streamed to the client. The latency path runs lookup and connect in one coroutine under a shared
 * time limit, and each kind of failure becomes -1. The stream path starts a separate task that
 * writes lines into a channel, and hands the channel's other end to the response.
 */
#include "tessel/control/urltest_routes.hpp"

#include <chrono>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/target.hpp"
#include "ovra/host_lookup.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "tessel/base/task_executor.hpp"
#include "tessel/control/json_routes.hpp"
#include "tessel/urltest/urltest_runner.hpp"

namespace tessel::control {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;

namespace {

constexpr auto kLatencyLimit = std::chrono::seconds(4);
constexpr std::uint16_t kDefaultLatencyPort = 443;

asio::awaitable<bool> connect_once(std::string target) {
    // The lambda holds its own copy of the target, so the lookup does not depend on this
    // coroutine's frame while it runs elsewhere.
    auto lookup = [target] { return ovra::lookup_host(target); };
    // The system lookup blocks its thread, so it is moved off the executor that serves the other
    // connections.
    auto resolving = runtime::spawn_blocking(std::move(lookup));
    auto endpoints = co_await std::move(resolving);
    if (!endpoints || endpoints->empty()) co_return false;
    tcp::socket socket(co_await asio::this_coro::executor);
    // Tries the endpoints in turn until one accepts, so a single dead address does not fail the
    // attempt. The socket closes when the coroutine ends.
    auto [ec, used] = co_await asio::async_connect(socket, *endpoints, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

}  // namespace

std::uint16_t latency_port(const std::map<std::string, std::string>& query) {
    const auto it = query.find("port");
    if (it == query.end()) return kDefaultLatencyPort;
    // Text that is no port falls back to 443 just like a missing one, but an explicit "0" is kept.
    return net::parse_target_port(it->second).value_or(kDefaultLatencyPort);
}

asio::awaitable<std::int64_t> connect_latency_ms(std::string server, std::uint16_t port) {
    if (server.empty()) co_return -1;
    // The clock starts before the name lookup, so the result includes it: 30 ms of lookup and 20
    // ms of connecting give 50.
    const auto started = std::chrono::steady_clock::now();
    auto attempt = connect_once(fmt::format("{}:{}", server, port));
    auto bounded = runtime::with_timeout(std::move(attempt), kLatencyLimit);
    auto connected = co_await std::move(bounded);
    // The outer value is missing when the time limit struck, and the inner one is false when
    // lookup or connect failed.
    if (!connected || !*connected) co_return -1;
    co_return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
        .count();
}

json::array urltest_node_list(const json::value& body) {
    if (const auto* o = body.if_object()) {
        if (const auto* nodes = o->if_contains("nodes"); nodes && nodes->is_array())
            return nodes->get_array();
        // An object without a `nodes` array gives an empty list and is not taken as a single node.
        return {};
    }
    if (const auto* a = body.if_array()) return *a;
    return {};
}

asio::awaitable<HttpResponse> urltest_stream_handler(json::value body, bool tun, UrlTestServices& services) {
    auto nodes = urltest_node_list(body);
    // The size must be read here, before `nodes` is moved into the task below. Three nodes give a
    // capacity of 4.
    auto channel = LineChannel::make(nodes.size() + 1);
    LineChannel::Sender lines = std::move(channel.first);
    // The task is not tied to this connection: it ends on its own, or at its first send after
    // the client has gone.
    const auto ex = runtime_executor(co_await asio::this_coro::executor);
    // The task runs on after this handler has returned, so whatever `services` refers to must
    // outlive the request.
    auto task = urltest_stream_task(std::move(nodes), std::move(lines), tun, services);
    runtime::spawn_task(ex, std::move(task));
    // Returned while the tests are still running. The response takes the receiving end, and its
    // loss is what the task notices when a client leaves.
    co_return ndjson_response(std::move(channel.second));
}

}  // namespace tessel::control
