#include "tessel/console/node_switch.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "config/config.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "tessel/base/log_targets.hpp"
#include "tessel/base/task_executor.hpp"
#include "tessel/control/config_paths.hpp"
#include "tessel/dial/dialer_build.hpp"

namespace tessel {
namespace {

namespace json = boost::json;

json::value error_reply(std::string text) {
    return json::object{{"error", std::move(text)}};
}

// The switch's own log line and reply text for a failed step.
std::string switch_build_text(DialerBuildError e) {
    switch (e.step) {
        case DialerBuildError::Step::UnsupportedType:
            TLOG_ERROR(kTarget, "[Switch] unsupported node_type {}", e.text);
            return unsupported_type_text(e.text);
        case DialerBuildError::Step::Ovra2Config:
            TLOG_ERROR(kTarget, "[Switch] Ovra v2: {}", e.text);
            break;
        case DialerBuildError::Step::AnyTlsPool:
            TLOG_ERROR(kTarget, "[Switch] AnyTLS: {}", e.text);
            break;
        case DialerBuildError::Step::MorphKey:
            TLOG_ERROR(kTarget, "[Switch] Morph: bad static_pub: {}", e.text);
            break;
        case DialerBuildError::Step::MorphDialer:
            TLOG_ERROR(kTarget, "[Switch] Morph: {}", e.text);
            break;
    }
    return std::move(e.text);
}

std::expected<void, std::string> apply_profile(DialServices::ApplyEngineConfig apply, config::Config config) {
    if (!apply) return {};
    return apply(config, false, "console_switch");
}

}  // namespace

boost::asio::awaitable<json::value> switch_node(json::value body, std::shared_ptr<ConsoleState> state,
                                                DialServices& services) {
    json::value node = body;
    if (const auto* o = body.if_object())
        if (const auto* member = o->if_contains("config")) node = *member;
    auto parsed = config::read_config_value(std::move(node));
    if (!parsed) {
        TLOG_ERROR(kTarget, "[Switch] parse: {}", parsed.error());
        co_return error_reply("bad config: " + parsed.error());
    }
    if (state->paths)
        if (auto confined = confine_config_paths(*parsed, *state->paths); !confined)
            co_return error_reply(std::move(confined.error()));

    // Switches run one at a time: a later switch must not slip its dialer into the slot between
    // an earlier one's swap and its lane selection.
    auto serial = co_await state->switch_lock.acquire();

    config::Config building = std::move(*parsed);
    if (building.type == "anytls") building.anytls_entry_candidates.clear();
    const auto node_id = building.node_id;
    const auto kind = config::normalize_node_kind(building.type);

    auto resolved = co_await urltest_resolve(building.server, services.resolver);
    TLOG_INFO(kTarget, "[Switch] cache miss node_id={} type={} server\u2192{}", node_id, kind, resolved);
    if (resolved.empty()) {
        // Nothing usable to dial: a dialer for ":port" would only fail every connection.
        TLOG_ERROR(kTarget, "[Switch] resolve: no usable address for {}", building.server);
        co_return error_reply(fmt::format("no usable address for server {}", building.server));
    }

    // The switch's own rules: no bypass route, no warm pool or warm slots; the ovra2 pool's
    // maintenance still starts in proxy mode.
    auto built = build_node_dialer(building, resolved, services, DialerStart{.warm = false, .hold = {}});
    auto dialer = co_await std::move(built);
    if (!dialer) co_return error_reply(switch_build_text(std::move(dialer.error())));

    auto apply = [apply = services.apply_engine_config, building] { return apply_profile(apply, building); };
    auto applied = co_await runtime::spawn_blocking(std::move(apply));
    if (!applied) {
        TLOG_ERROR(kTarget, "[Switch] routing profile: {}", applied.error());
        // Closed, not only dropped: a started pool maintenance would keep it alive and dialling.
        close_dialer(**dialer);
        co_return error_reply("routing profile: " + applied.error());
    }

    // From here on nothing fails: the slot, the old dialer's retirement and the lane.
    co_await replace_dialer(*state->dialer_slot, *dialer);
    const std::string tag = "Switch";
    co_await select_udp_lane(building, resolved, tag, services);
    if (config::effective_mode(building) == "proxy") {
        const auto ex = runtime_executor(co_await boost::asio::this_coro::executor);
        auto warm = schedule_warm_one(*dialer, tag, node_id);
        runtime::spawn_task(ex, std::move(warm));
    }
    TLOG_INFO(kTarget, "[Switch] node_id={} swapped (old generation retired)", node_id);
    co_return json::object{{"ok", true}};
}

}  // namespace tessel
