#include "tessel/node_switch.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "config/config.hpp"
#include "morph/tls.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "tessel/dialer_build.hpp"
#include "tessel/log_targets.hpp"
#include "tessel/task_executor.hpp"

namespace tessel {
namespace {

namespace json = boost::json;

json::value error_reply(std::string text) {
    return json::object{{"error", std::move(text)}};
}

// The new node's dialer under the switch's own rules: no bypass route, no warm pool or warm
// slots; the ovra2 pool's maintenance still starts in proxy mode.
boost::asio::awaitable<std::expected<SharedDialer, std::string>> build_switch_dialer(config::Config config,
                                                                                     std::string resolved,
                                                                                     DialServices& services) {
    const auto kind = config::normalize_node_kind(config.type);
    const bool proxy_mode = config::effective_mode(config) == "proxy";
    if (config.type == "ovra_v2") {
        auto params = co_await build_ovra2_client_config(config, resolved, services);
        if (!params) {
            TLOG_ERROR(kTarget, "[Switch] Ovra v2: {}", params.error());
            co_return std::unexpected(std::move(params.error()));
        }
        co_return co_await new_ovra2_dialer(std::move(*params), proxy_mode);
    }
    if (config.type == "morph") {
        auto building = build_morph(config, resolved, 2);
        auto dialer = co_await std::move(building);
        if (!dialer) {
            auto& e = dialer.error();
            TLOG_ERROR(kTarget, "[Switch] Morph: {}{}", e.bad_key ? "bad static_pub: " : "", e.text);
            co_return std::unexpected(std::move(e.text));
        }
        co_return make_dialer(Dialer::Variant(std::move(*dialer)));
    }
    if (config.type == "anytls") {
        morph::ensure_crypto_provider();
        auto pool = anytls::build_anytls_config(anytls_params(config, resolved));
        if (!pool) {
            TLOG_ERROR(kTarget, "[Switch] AnyTLS: {}", pool.error().text);
            co_return std::unexpected(std::move(pool.error().text));
        }
        co_return make_dialer(Dialer::Variant(std::move(*pool)));
    }
    TLOG_ERROR(kTarget, "[Switch] unsupported node_type {}", kind);
    co_return std::unexpected(
        fmt::format("unsupported node_type {}; expected ovra_v2 / anytls / morph", kind));
}

std::expected<void, std::string> apply_profile(DialServices::ApplyEngineConfig apply, config::Config config) {
    if (!apply) return {};
    return apply(config, false, "console_switch");
}

}  // namespace

// GCC 12 reports asio's sized frame delete as mismatched with its frame new in these
// coroutines; both are asio's own pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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

    auto dialer = co_await build_switch_dialer(building, resolved, services);
    if (!dialer) co_return error_reply(std::move(dialer.error()));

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

#pragma GCC diagnostic pop

}  // namespace tessel
