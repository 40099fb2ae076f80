/*
 * Serves the console's HTTP API: status, stats, node switching, routing profiles, latency, URL
 * tests and logs. build_console_router binds each path to a coroutine handler, and the POST routes
 * first pass through serve_json, which turns a bad body into an error reply before the handler
 * runs. Status and switch share one ConsoleNode, whose label follows successful switches, while
 * most handlers read or change the shared ConsoleState or process-wide data. File reading and name
 * lookup are moved to blocking workers so that they do not hold up the coroutines.
 */
#include "tessel/console_api.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "config/config.hpp"
#include "engine/routing_profile.hpp"
#include "ovra/host_lookup.hpp"
#include "runtime/log.hpp"
#include "runtime/log_ring.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "tessel/log_targets.hpp"
#include "tessel/node_switch.hpp"
#include "tessel/stats.hpp"
#include "tessel/task_executor.hpp"

// GCC 12 reports asio's sized frame delete as mismatched with its frame new in these
// coroutines; both are asio's own pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessel {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;

namespace {

// 2 MiB, or 2097152 bytes; a body of exactly that size is still accepted.
constexpr std::size_t kJsonBodyLimit = 2 * 1024 * 1024;
constexpr auto kLatencyLimit = std::chrono::seconds(4);
constexpr std::uint16_t kDefaultLatencyPort = 443;

using JsonHandler = std::function<asio::awaitable<HttpResponse>(json::value)>;

HttpResponse text_reply(unsigned status, std::string text) {
    HttpResponse r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.body = std::move(text);
    return r;
}

std::string lower_trimmed(std::string_view s) {
    const auto* ws = " \t";
    const auto b = s.find_first_not_of(ws);
    // A blank header gives an empty string, which matches no JSON type.
    if (b == std::string_view::npos) return {};
    s = s.substr(b, s.find_last_not_of(ws) - b + 1);
    std::string out(s);
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF, which a plain char above 127 can become.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// application/json, or a JSON-suffixed application type, parameters aside.
bool is_json_content_type(std::string_view header) {
    // "Application/JSON; charset=utf-8" is cut at the semicolon and lowered to "application/json".
    // Without a semicolon find gives npos and substr keeps the whole header.
    const auto essence = lower_trimmed(header.substr(0, header.find(';')));
    if (essence == "application/json") return true;
    return essence.starts_with("application/") && essence.ends_with("+json");
}

// Takes the request and handler by value, so the coroutine frame owns both while it is suspended.
asio::awaitable<HttpResponse> serve_json(HttpRequest req, JsonHandler handler) {
    auto body = json_body(req);
    if (!body) co_return std::move(body.error());
    auto reply = handler(std::move(*body));
    co_return co_await std::move(reply);
}

HttpHandler json_route(JsonHandler handler) {
    // Each request gets its own copy of the handler, so overlapping requests on one route do not
    // share a coroutine's state.
    return [handler](HttpRequest req) { return serve_json(std::move(req), handler); };
}

asio::awaitable<bool> connect_once(std::string target) {
    auto lookup = [target] { return ovra::lookup_host(target); };
    // The lookup blocks, so it runs on a worker while this coroutine waits.
    auto resolving = runtime::spawn_blocking(std::move(lookup));
    auto endpoints = co_await std::move(resolving);
    if (!endpoints || endpoints->empty()) co_return false;
    tcp::socket socket(co_await asio::this_coro::executor);
    // Tries the endpoints in turn until one connects. as_tuple delivers a failure in ec instead of
    // throwing; the socket closes when the coroutine ends, as only reachability is asked for.
    auto [ec, used] = co_await asio::async_connect(socket, *endpoints, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

// Holding the shared pointer in the frame keeps the receiver alive while recv is pending.
asio::awaitable<std::optional<std::string>> next_line(std::shared_ptr<LineChannel::Receiver> lines) {
    auto next = lines->recv();
    co_return co_await std::move(next);
}

}  // namespace

std::string ConsoleNode::label() const {
    // Returns a copy made under the lock, so a switch may replace the label while a status reply
    // is being built.
    std::lock_guard lock(mu_);
    return label_;
}

void ConsoleNode::set_label(std::string label) {
    std::lock_guard lock(mu_);
    label_ = std::move(label);
}

std::string node_label(const config::Config& config) {
    return fmt::format("{}:{}", config.server, config.server_port);
}

json::object console_status_object(const ConsoleState& state, const std::string& node,
                                   const json::object& snapshot) {
    json::object o;
    o["running"] = state.running.load();
    o["node"] = node;
    for (const char* key : {"conns", "tx", "rx", "dialErr", "lastErr"}) {
        // A member absent from the snapshot becomes null, so the reply has the same keys either
        // way.
        const auto* member = snapshot.if_contains(key);
        o[key] = member ? *member : json::value(nullptr);
    }
    // Mode and ports come from state.config, whereas the node text is the label a switch updates.
    o["mode"] = config::effective_mode(state.config);
    o["http_port"] = state.config.proxy_port;
    o["socks5_port"] = state.config.socks_port;
    return o;
}

// Checks run from cheapest to dearest: content type (415), size (413), then the parse (400). An
// oversized body is therefore never parsed.
std::expected<json::value, HttpResponse> json_body(const HttpRequest& req) {
    if (!is_json_content_type(req.content_type))
        return std::unexpected(text_reply(415, "Expected request with `Content-Type: application/json`"));
    if (req.body.size() > kJsonBodyLimit)
        return std::unexpected(text_reply(413, "Failed to buffer the request body: length limit exceeded"));
    json::error_code ec;
    auto v = json::parse(req.body, ec);
    if (ec)
        return std::unexpected(text_reply(400, "Failed to parse the request body as JSON: " + ec.message()));
    return v;
}

// Any unusable value falls back to 443 instead of failing: "+80" gives 80, while "80a", "+" and
// "65536" give 443. "0" passes as 0.
std::uint16_t latency_port(const std::map<std::string, std::string>& query) {
    const auto it = query.find("port");
    if (it == query.end()) return kDefaultLatencyPort;
    std::string_view digits = it->second;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return kDefaultLatencyPort;
    std::uint32_t value = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return kDefaultLatencyPort;
        value = value * 10 + static_cast<std::uint32_t>(ch - '0');
        // Testing after each digit keeps the value from overflowing: it is at most 65535 before
        // the next step, which makes at most 655359 and fits in 32 bits.
        if (value > 65535) return kDefaultLatencyPort;
    }
    return static_cast<std::uint16_t>(value);
}

// Accepts {"nodes": [...]} or a bare array. Any other shape gives an empty list, not an error.
json::array urltest_node_list(const json::value& body) {
    if (const auto* o = body.if_object()) {
        if (const auto* nodes = o->if_contains("nodes"); nodes && nodes->is_array())
            return nodes->get_array();
        return {};
    }
    if (const auto* a = body.if_array()) return *a;
    return {};
}

HttpResponse ndjson_response(LineChannel::Receiver lines) {
    // Shared ownership lets every next_chunk call read from the same receiver and keeps it alive
    // as long as the response's callback.
    auto shared = std::make_shared<LineChannel::Receiver>(std::move(lines));
    HttpResponse r;
    r.content_type = "application/x-ndjson";
    r.next_chunk = [shared] { return next_line(shared); };
    return r;
}

asio::awaitable<HttpResponse> console_status_handler(std::shared_ptr<ConsoleState> state,
                                                     std::shared_ptr<ConsoleNode> node) {
    const auto snapshot = stats_snapshot();
    co_return HttpResponse::json(console_status_object(*state, node->label(), snapshot));
}

asio::awaitable<HttpResponse> console_stats_handler(std::shared_ptr<ConsoleState> state) {
    auto snapshot = stats_snapshot();
    snapshot["running"] = state->running.load();
    co_return HttpResponse::json(snapshot);
}

asio::awaitable<HttpResponse> console_switch_handler(std::shared_ptr<ConsoleState> state,
                                                     std::shared_ptr<ConsoleNode> node, json::value body) {
    // The node may be wrapped as {"config": ...} or be the body itself; switch_node gets the body
    // unchanged in both cases.
    json::value node_value = body;
    if (const auto* o = body.if_object())
        if (const auto* member = o->if_contains("config")) node_value = *member;
    // Must be read before the switch, because body is moved into switch_node.
    const auto parsed = config::read_config_value(node_value);

    auto gate = node->switch_gate.acquire();
    // The permit is held until the coroutine returns, so the label is set before the next switch
    // through this handler begins. Otherwise two overlapping switches could leave the label of one
    // and the node of the other.
    auto permit = co_await std::move(gate);
    auto switching = switch_node(std::move(body), state);
    auto reply = co_await std::move(switching);
    const auto* o = reply.if_object();
    const auto* ok = o ? o->if_contains("ok") : nullptr;
    // The label changes only on a reply with "ok": true, so a refused switch keeps the old one.
    if (parsed && ok && ok->is_bool() && ok->get_bool()) node->set_label(node_label(*parsed));
    co_return HttpResponse::json(reply);
}

asio::awaitable<HttpResponse> console_set_routing_profile_handler(json::value body) {
    json::value value = body;
    if (const auto* o = body.if_object())
        if (const auto* member = o->if_contains("config")) value = *member;
    // A config that does not parse is logged and answered with the same reason, and nothing is
    // applied.
    auto parsed = config::visit_config(std::move(value));
    if (!parsed) {
        TLOG_ERROR(kTarget, "[Routing] parse: {}", parsed.error());
        co_return HttpResponse::error("bad config: " + parsed.error());
    }
    // Reading rule-set files blocks.
    auto apply = [config = std::move(*parsed)] {
        // The lambda owns the parsed config, so the worker does not depend on this coroutine's
        // locals.
        return engine::apply_engine_config(config, true, "console_set_profile");
    };
    auto applying = runtime::spawn_blocking(std::move(apply));
    auto applied = co_await std::move(applying);
    if (!applied) {
        TLOG_ERROR(kTarget, "[Routing] apply: {}", applied.error());
        co_return HttpResponse::error("routing profile: " + applied.error());
    }
    json::object o;
    o["ok"] = true;
    o["generation"] = applied->generation;
    o["mode"] = applied->mode;
    o["changed"] = applied->changed;
    co_return HttpResponse::json(o);
}

asio::awaitable<HttpResponse> console_latency_handler(std::map<std::string, std::string> query) {
    // A missing server becomes an empty string, for which connect_latency_ms reports -1.
    const auto server = query.contains("server") ? query.at("server") : std::string{};
    const auto port = latency_port(query);
    auto measuring = connect_latency_ms(server, port);
    json::object o;
    o["ms"] = co_await std::move(measuring);
    co_return HttpResponse::json(o);
}

// Measures name lookup and TCP connect together, and the 4 second limit covers both. The result is
// in whole milliseconds, rounded down, so 12.9 ms gives 12; -1 stands for an empty server, a
// timeout or a failed connect.
asio::awaitable<std::int64_t> connect_latency_ms(std::string server, std::uint16_t port) {
    if (server.empty()) co_return -1;
    const auto started = std::chrono::steady_clock::now();
    auto attempt = connect_once(fmt::format("{}:{}", server, port));
    auto bounded = runtime::with_timeout(std::move(attempt), kLatencyLimit);
    auto connected = co_await std::move(bounded);
    // The outer result is missing when the time limit struck; the inner one is false when the
    // lookup or the connect failed.
    if (!connected || !*connected) co_return -1;
    co_return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
        .count();
}

asio::awaitable<HttpResponse> console_logs_handler() {
    json::array lines;
    for (auto& line : log::log_ring_drain())
        lines.emplace_back(std::move(line));
    co_return HttpResponse::json(lines);
}

asio::awaitable<HttpResponse> console_urltest_handler(json::value body, bool tun) {
    auto batch = urltest_batch(urltest_node_list(body), tun);
    // Replies once the whole batch is done; urltest_stream_handler is the variant that sends lines
    // as they come.
    auto results = co_await std::move(batch);
    json::object o;
    o["results"] = std::move(results);
    co_return HttpResponse::json(o);
}

asio::awaitable<HttpResponse> urltest_stream_handler(json::value body, bool tun) {
    auto nodes = urltest_node_list(body);
    // One place per node and one more, so three nodes give a capacity of 4 and an empty list still
    // gives 1.
    auto channel = LineChannel::make(nodes.size() + 1);
    LineChannel::Sender lines = std::move(channel.first);
    // The task is not tied to this connection: it ends on its own, or at its first send after
    // the client has gone.
    const auto ex = runtime_executor(co_await asio::this_coro::executor);
    auto task = urltest_stream_task(std::move(nodes), std::move(lines), tun);
    runtime::spawn_task(ex, std::move(task));
    // Returns while the task may still be testing; the response then pulls its lines from the
    // channel one chunk at a time.
    co_return ndjson_response(std::move(channel.second));
}

// The handlers capture state and node as shared pointers, so both live as long as the router does.
std::shared_ptr<HttpRouter> build_console_router(std::shared_ptr<ConsoleState> state) {
    auto node = std::make_shared<ConsoleNode>(node_label(state->config));
    // Worked out once and captured by value, so both URL-test routes keep this mode for the
    // router's whole life.
    const bool tun = config::effective_mode(state->config) == "tun";
    auto router = std::make_shared<HttpRouter>();
    router->route(HttpMethod::Get, "/status",
                  [state, node](HttpRequest) { return console_status_handler(state, node); });
    router->route(HttpMethod::Get, "/stats", [state](HttpRequest) { return console_stats_handler(state); });
    router->route(HttpMethod::Post, "/switch", json_route([state, node](json::value body) {
                      return console_switch_handler(state, node, std::move(body));
                  }));
    router->route(HttpMethod::Post, "/set-routing-profile", json_route([](json::value body) {
                      return console_set_routing_profile_handler(std::move(body));
                  }));
    router->route(HttpMethod::Get, "/latency",
                  [](HttpRequest req) { return console_latency_handler(std::move(req.query)); });
    router->route(HttpMethod::Post, "/urltest", json_route([tun](json::value body) {
                      return console_urltest_handler(std::move(body), tun);
                  }));
    router->route(HttpMethod::Post, "/urltest/stream", json_route([tun](json::value body) {
                      return urltest_stream_handler(std::move(body), tun);
                  }));
    router->route(HttpMethod::Get, "/logs", [](HttpRequest) { return console_logs_handler(); });
    return router;
}

}  // namespace tessel

#pragma GCC diagnostic pop
