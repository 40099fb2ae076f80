/*
 * Binds the console's HTTP routes to handler coroutines and turns their results into JSON replies.
 * build_console_router makes one ConsoleNode, seeded from the start-up configuration, and its
 * lambdas share it and the ConsoleState with the handlers. POST bodies pass through json_route and
 * arrive as parsed values; the two handlers that take a configuration accept it bare or under
 * `config`. A switch replaces the dialer first and the label second, both under the node's gate,
 * and /status reads that label.
 */
#include "tessel/console/console_api.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "config/config.hpp"
#include "engine/routing_profile.hpp"
#include "runtime/log.hpp"
#include "runtime/log_ring.hpp"
#include "runtime/runtime.hpp"
#include "tessel/base/log_targets.hpp"
#include "tessel/console/node_switch.hpp"
#include "tessel/objects/process_objects.hpp"
#include "tessel/control/config_paths.hpp"
#include "tessel/control/json_routes.hpp"
#include "tessel/control/urltest_routes.hpp"
#include "tessel/stats/stats.hpp"
#include "tessel/urltest/urltest_runner.hpp"

namespace tessel {

namespace asio = boost::asio;
namespace json = boost::json;

// Returns a copy made under the mutex: a reference would let the caller read the string while
// set_label replaces it on another thread.
std::string ConsoleNode::label() const {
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

// The mode and the ports come from the start-up configuration, so after a switch `node` names the
// new server while these three stay as they were.
json::object console_status_object(const ConsoleState& state, const std::string& node,
                                   const json::object& snapshot) {
    json::object o;
    o["running"] = state.running.load();
    o["node"] = node;
    // Picks just these five, so another counter in the snapshot, such as pumpIn, does not leak
    // into /status.
    for (const char* key : {"conns", "tx", "rx", "dialErr", "lastErr"}) {
        const auto* member = snapshot.if_contains(key);
        o[key] = member ? *member : json::value(nullptr);
    }
    o["mode"] = config::effective_mode(state.config);
    o["http_port"] = state.config.proxy_port;
    o["socks5_port"] = state.config.socks_port;
    return o;
}

asio::awaitable<HttpResponse> console_status_handler(std::shared_ptr<ConsoleState> state,
                                                     std::shared_ptr<ConsoleNode> node) {
    const auto snapshot = stats_snapshot(process_objects::stats_sources());
    co_return HttpResponse::json(console_status_object(*state, node->label(), snapshot));
}

// Unlike /status, this passes the whole snapshot on and sets `running` in it.
asio::awaitable<HttpResponse> console_stats_handler(std::shared_ptr<ConsoleState> state) {
    auto snapshot = stats_snapshot(process_objects::stats_sources());
    snapshot["running"] = state->running.load();
    co_return HttpResponse::json(snapshot);
}

asio::awaitable<HttpResponse> console_switch_handler(std::shared_ptr<ConsoleState> state,
                                                     std::shared_ptr<ConsoleNode> node, json::value body) {
    // A copy, because `body` goes on whole to switch_node, which unwraps `config` again by itself.
    json::value node_value = body;
    if (const auto* o = body.if_object())
        if (const auto* member = o->if_contains("config")) node_value = *member;
    // Parsed here just to learn the new label. A failure is not reported at this point:
    // switch_node parses the same value and answers with the error.
    const auto parsed = config::read_config_value(node_value);

    // The permit lives to the end of the coroutine, past set_label. Without it, switches to A and
    // then B could swap in that order but write their labels as B, A, leaving A's name on B's
    // dialer.
    auto gate = node->switch_gate.acquire();
    auto permit = co_await std::move(gate);
    auto switching = switch_node(std::move(body), state, dial_services());
    auto reply = co_await std::move(switching);
    const auto* o = reply.if_object();
    const auto* ok = o ? o->if_contains("ok") : nullptr;
    // An error reply has no `ok` member, so `ok` is null and the old label stays. `parsed` is
    // tested before it is dereferenced.
    if (parsed && ok && ok->is_bool() && ok->get_bool()) node->set_label(node_label(*parsed));
    co_return HttpResponse::json(reply);
}

// Changes the routing engine's profile and nothing of the node: the dialer, the label and the mode
// shown by /status stay the same.
asio::awaitable<HttpResponse> console_set_routing_profile_handler(std::shared_ptr<const ConsoleState> state,
                                                                   json::value body) {
    json::value value = body;
    if (const auto* o = body.if_object())
        if (const auto* member = o->if_contains("config")) value = *member;
    auto parsed = config::visit_config(std::move(value));
    if (!parsed) {
        TLOG_ERROR(kTarget, "[Routing] parse: {}", parsed.error());
        co_return HttpResponse::error("bad config: " + parsed.error());
    }
    // Has to run before the job below takes the configuration by move and the engine gets to read
    // the files it names.
    if (state->paths)
        if (auto confined = confine_config_paths(*parsed, *state->paths); !confined)
            co_return HttpResponse::error(confined.error());
    // Reading rule-set files blocks.
    auto apply = [config = std::move(*parsed)] {
        return engine::apply_engine_config(config, true, "console_set_profile");
    };
    // The job owns its configuration, and the coroutine suspends instead of holding up a runtime
    // thread while the files are read.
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

// A missing `server` becomes an empty string, which measures as -1 like a failed connect, so the
// reply keeps the form {"ms": n}.
asio::awaitable<HttpResponse> console_latency_handler(std::map<std::string, std::string> query) {
    const auto server = query.contains("server") ? query.at("server") : std::string{};
    const auto port = control::latency_port(query);
    auto measuring = control::connect_latency_ms(server, port);
    json::object o;
    o["ms"] = co_await std::move(measuring);
    co_return HttpResponse::json(o);
}

// Draining empties the ring, so a line is delivered once; two clients polling /logs would split
// the lines between them.
asio::awaitable<HttpResponse> console_logs_handler() {
    json::array lines;
    for (auto& line : log::log_ring_drain())
        lines.emplace_back(std::move(line));
    co_return HttpResponse::json(lines);
}

// Replies once the whole batch is finished, in contrast to /urltest/stream. A body without a node
// list gives {"results":[]}, not an error.
asio::awaitable<HttpResponse> console_urltest_handler(json::value body, bool tun) {
    auto batch = urltest_batch(control::urltest_node_list(body), tun, urltest_services());
    auto results = co_await std::move(batch);
    json::object o;
    o["results"] = std::move(results);
    co_return HttpResponse::json(o);
}

std::shared_ptr<HttpRouter> build_console_router(std::shared_ptr<ConsoleState> state) {
    auto node = std::make_shared<ConsoleNode>(node_label(state->config));
    // Worked out once and copied into the URL test lambdas; a later switch to a node with another
    // mode does not change it.
    const bool tun = config::effective_mode(state->config) == "tun";
    auto router = std::make_shared<HttpRouter>();
    // The handlers take the shared pointers by value: the coroutine goes on after the lambda has
    // returned, so its own frame must keep the objects alive.
    router->route(HttpMethod::Get, "/status",
                  [state, node](HttpRequest) { return console_status_handler(state, node); });
    router->route(HttpMethod::Get, "/stats", [state](HttpRequest) { return console_stats_handler(state); });
    router->route(HttpMethod::Post, "/switch", json_route([state, node](json::value body) {
                      return console_switch_handler(state, node, std::move(body));
                  }));
    router->route(HttpMethod::Post, "/set-routing-profile", json_route([state](json::value body) {
                      return console_set_routing_profile_handler(state, std::move(body));
                  }));
    router->route(HttpMethod::Get, "/latency",
                  [](HttpRequest req) { return console_latency_handler(std::move(req.query)); });
    router->route(HttpMethod::Post, "/urltest", json_route([tun](json::value body) {
                      return console_urltest_handler(std::move(body), tun);
                  }));
    router->route(HttpMethod::Post, "/urltest/stream", json_route([tun](json::value body) {
                      return control::urltest_stream_handler(std::move(body), tun, urltest_services());
                  }));
    router->route(HttpMethod::Get, "/logs", [](HttpRequest) { return console_logs_handler(); });
    return router;
}

}  // namespace tessel
