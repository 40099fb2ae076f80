/*
 * Runs a service command by name, with JSON parameters, and gives back a JSON reply or an error
 * text. Each command runs as a task of its own, which picks the handler and works on the shared
 * session slot. Status and profile changes hold the slot's lock for reading, a switch holds it for
 * writing, and stats only try it so that they can answer during a long switch. A switch takes the
 * session out of the slot and, where a session survives, puts it back before the lock is released.
 */
#include "tessel/service/service_dispatch.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "config/config.hpp"
#include "runtime/log.hpp"
#include "runtime/log_ring.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "tessel/base/log_targets.hpp"
#include "tessel/base/task_executor.hpp"
#include "tessel/control/urltest_routes.hpp"
#include "tessel/dial/node_key.hpp"
#include "tessel/objects/process_objects.hpp"
#include "tessel/service/service_session.hpp"
#include "tessel/service/service_switch.hpp"
#include "tessel/stats/stats.hpp"
#include "tessel/urltest/urltest_runner.hpp"

namespace tessel {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::uint16_t kDefaultLatencyPort = 443;

// The eight members a routing profile consists of.
void copy_routing_members(config::Config& into, const config::Config& from) {
    // Everything not listed, such as server and ports, keeps the session's value. A new routing
    // member must be added here too, or a running session would keep its old one.
    into.routing_mode = from.routing_mode;
    into.geosite_srs_path = from.geosite_srs_path;
    into.geoip_srs_path = from.geoip_srs_path;
    into.fakeip_state_path = from.fakeip_state_path;
    into.domestic_dns = from.domestic_dns;
    into.system_dns_fallback = from.system_dns_fallback;
    into.extra_rules = from.extra_rules;
    into.subscription_rules = from.subscription_rules;
}

// The member `config` when present, else the whole parameter; its file paths confined to the
// folders the service may use, before anything reads or writes them.
std::expected<config::Config, std::string> config_param(const json::value& params, const ServiceEnv& env) {
    // A copy, because the parser consumes its input and params is only borrowed. Parameters that
    // are no object go to the parser as they are, which decides whether to reject them.
    json::value value = params;
    if (const auto* o = params.if_object())
        if (const auto* member = o->if_contains("config")) value = *member;
    auto parsed = config::visit_config(std::move(value));
    if (!parsed) return std::unexpected("bad config: " + parsed.error());
    if (env.confine_paths)
        if (auto confined = env.confine_paths(*parsed); !confined) return std::unexpected(confined.error());
    return std::move(*parsed);
}

// Null stands for both a missing member and parameters that are no object, so callers need one
// test. The pointer reaches into params and is valid only as long as they are.
const json::value* member(const json::value& params, std::string_view name) {
    const auto* o = params.if_object();
    return o ? o->if_contains(name) : nullptr;
}

json::value logs_command() {
    json::array lines;
    for (auto& line : log::log_ring_drain())
        lines.emplace_back(std::move(line));
    return lines;
}

json::value stats_command(ServiceSessionSlot& slot) {
    // These defaults stand when the lock is not free at once. The slot may then be empty merely
    // because a switch has taken the session out, so the reply says running and marks itself busy
    // instead of reporting a stop.
    bool running = true;
    bool busy = true;
    if (auto guard = slot.lock.try_read()) {
        running = slot.session.has_value();
        busy = false;
    }
    auto snapshot = stats_snapshot(process_objects::stats_sources());
    snapshot["running"] = running;
    if (busy) {
        snapshot["statsBusy"] = true;
        snapshot["serviceBusy"] = "session_lock";
    }
    return snapshot;
}

asio::awaitable<json::value> status_command(ServiceSessionSlot& slot) {
    // Waits for a switch to finish, unlike stats, and stays held across the await below so that
    // the session cannot leave the slot while its Config is copied.
    auto guard = co_await slot.lock.read();
    json::object o;
    // The idle reply has the same keys as the running one, so a client can read both alike.
    if (!slot.session) {
        o["running"] = false;
        o["node"] = "";
        for (const char* key : {"conns", "tx", "rx", "dialErr"})
            o[key] = 0;
        o["lastErr"] = "";
        o["mode"] = "idle";
        o["http_port"] = 0;
        o["socks5_port"] = 0;
        co_return o;
    }
    const auto snapshot = stats_snapshot(process_objects::stats_sources());
    auto copying = slot.session->config->copy();
    const auto config = co_await std::move(copying);
    o["running"] = slot.session->proxy->running.load();
    o["node"] = fmt::format("{}:{}", config.server, config.server_port);
    for (const char* key : {"conns", "tx", "rx", "dialErr", "lastErr"}) {
        const auto* m = snapshot.if_contains(key);
        // A counter absent from the snapshot becomes null; the key itself is still sent.
        o[key] = m ? *m : json::value(nullptr);
    }
    o["mode"] = config::effective_mode(config);
    o["http_port"] = config.proxy_port;
    o["socks5_port"] = config.socks_port;
    co_return o;
}

asio::awaitable<json::value> latency_command(const json::value& params) {
    std::string server;
    if (const auto* s = member(params, "server"); s && s->is_string()) server = s->get_string();
    // Stays in force when the port is missing, negative, fractional or a string.
    std::uint16_t port = kDefaultLatencyPort;
    if (const auto* p = member(params, "port")) {
        // Boost.JSON keeps an integer as signed or unsigned, so both kinds are looked at. Only the
        // low 16 bits count: 65979 gives 443.
        if (p->is_uint64())
            port = static_cast<std::uint16_t>(p->get_uint64() & 0xFFFF);
        else if (p->is_int64() && p->get_int64() >= 0)
            port = static_cast<std::uint16_t>(p->get_int64() & 0xFFFF);
    }
    auto measuring = control::connect_latency_ms(std::move(server), port);
    const std::int64_t ms = co_await std::move(measuring);
    co_return json::object{{"ms", ms}};
}

asio::awaitable<json::value> urltest_command(const json::value& params, ServiceSessionSlot& slot, ServiceEnv& env) {
    json::array nodes;
    if (const auto* n = member(params, "nodes"); n && n->is_array()) nodes = n->get_array();
    // The TUN state is read once for the whole batch. No lock is held here while the tests run, so
    // a switch may happen meanwhile.
    auto reading = session_tun_active(slot);
    const bool tun = co_await std::move(reading);
    auto testing = urltest_batch(std::move(nodes), tun, env.urltests);
    auto results = co_await std::move(testing);
    co_return json::object{{"results", std::move(results)}};
}

asio::awaitable<CommandReply> set_routing_profile_command(const json::value& params, ServiceSessionSlot& slot,
                                                          ServiceEnv& env) {
    auto parsed = config_param(params, env);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    // The read side before the install: a switch cannot slip its own profile and Config in
    // between, so the profile in force and the session's routing members stay the same.
    auto guard = co_await slot.lock.read();
    auto applying = apply_profile_async(env, *parsed, true, "service_set_profile");
    auto applied = co_await std::move(applying);
    // A refused profile ends here, before the session's Config is touched.
    if (!applied) co_return std::unexpected("routing profile: " + applied.error());
    const bool running = slot.session.has_value();
    // With no session only the profile is installed, and the reply says running is false.
    if (running) {
        auto changing = slot.session->config->change([&](config::Config& c) { copy_routing_members(c, *parsed); });
        co_await std::move(changing);
    }
    json::object o;
    o["ok"] = true;
    o["running"] = running;
    o["generation"] = applied->generation;
    o["mode"] = applied->mode;
    o["changed"] = applied->changed;
    co_return o;
}

asio::awaitable<CommandReply> switch_command(const json::value& params, ServiceSessionSlot& slot, ServiceEnv& env) {
    auto parsed = config_param(params, env);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    config::Config next = std::move(*parsed);
    auto guard = co_await slot.lock.write();
    // From here the slot is empty. An exit that does not fill it again leaves the service without
    // a session, as after a failed start or rebuild.
    auto taken = std::exchange(slot.session, std::nullopt);
    const json::value ok = json::object{{"ok", true}};

    if (!taken) {
        auto starting = service_init(std::move(next), env);
        auto started = co_await std::move(starting);
        if (!started) co_return std::unexpected(std::move(started.error()));
        slot.session.emplace(std::move(*started));
        co_return ok;
    }

    ServiceSession session = std::move(*taken);
    auto reading_mode = session.config->copy();
    // Kept as a string of its own, since the Config copy it is computed from is gone after this
    // statement. The new mode is likewise taken before next is moved away.
    const auto old_mode = std::string(config::effective_mode(co_await std::move(reading_mode)));
    auto reading_old = session.config->copy();
    const auto old = co_await std::move(reading_old);
    const auto new_mode = std::string(config::effective_mode(next));
    const bool same_node = config_node_key(old) == config_node_key(next);

    // Only a change of both mode and node needs a rebuild: going from proxy to TUN on another node
    // lands here, on the same node it is a hot switch below. With the mode unchanged, the egress
    // or dialer is swapped whether or not the node differs. The rebuild consumes the old session,
    // so on failure there is none to put back.
    if (old_mode != new_mode && !same_node) {
        auto rebuilding = rebuild_session(std::move(session), std::move(next));
        auto rebuilt = co_await std::move(rebuilding);
        if (!rebuilt) co_return std::unexpected(std::move(rebuilt.error()));
        slot.session.emplace(std::move(*rebuilt));
        co_return ok;
    }

    SwitchResult result;
    if (old_mode == new_mode) {
        auto switching = new_mode == "tun" ? swap_tun_egress(session, std::move(next))
                                           : swap_proxy_dialer(session, std::move(next));
        result = co_await std::move(switching);
    } else {
        auto switching = new_mode == "tun" ? hot_switch_to_tun(session, std::move(next))
                                           : hot_switch_to_proxy(session, std::move(next));
        result = co_await std::move(switching);
    }
    // Put back before the result is looked at, so a failed swap or hot switch reports its error
    // but keeps the session in the slot.
    slot.session.emplace(std::move(session));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return ok;
}

// The name and parameters are held by value in this coroutine's frame. The handlers borrow params
// across their awaits, which works because each is awaited to its end here.
asio::awaitable<CommandReply> run_named_command(std::string name, json::value params, ServiceSessionSlot& slot,
                                                ServiceEnv& env) {
    if (name == "logs") co_return logs_command();
    if (name == "stats") co_return stats_command(slot);
    if (name == "status") {
        auto building = status_command(slot);
        co_return co_await std::move(building);
    }
    if (name == "latency") {
        auto measuring = latency_command(params);
        co_return co_await std::move(measuring);
    }
    if (name == "urltest") {
        auto testing = urltest_command(params, slot, env);
        co_return co_await std::move(testing);
    }
    if (name == "set_routing_profile") {
        auto setting = set_routing_profile_command(params, slot, env);
        co_return co_await std::move(setting);
    }
    if (name == "switch") {
        auto switching = switch_command(params, slot, env);
        co_return co_await std::move(switching);
    }
    if (name == "stop") {
        // No guard is taken around this call; the slot is handed over as it is.
        auto stopping = shutdown_session(slot);
        co_await std::move(stopping);
        co_return json::object{{"ok", true}};
    }
    co_return std::unexpected(fmt::format("unknown method: {}", name));
}

}  // namespace

asio::awaitable<CommandReply> dispatch_command(std::string name, json::value params, ServiceSessionSlot& slot,
                                               ServiceEnv& env) {
    // Its own task: a requester that goes away (its wait is cancelled) must not stop a switch
    // half-way with the session out of the slot.
    const auto ex = runtime_executor(co_await asio::this_coro::executor);
    // The call copies name and params into the coroutine's frame, so the command does not depend
    // on this closure. The slot and env are captured by reference and must outlive the task, even
    // when the requester has gone.
    auto body = [name = std::move(name), params = std::move(params), &slot, &env]() {
        return run_named_command(name, params, slot, env);
    };
    auto task = runtime::spawn_task(ex, std::move(body));
    auto joining = task.join();
    auto reply = co_await std::move(joining);
    // There are two layers of failure: this one means the task itself gave no reply, while an
    // error from a command sits inside the reply and is passed on unchanged.
    if (!reply) co_return std::unexpected(std::string("command ended abnormally"));
    co_return std::move(*reply);
}

}  // namespace tessel
