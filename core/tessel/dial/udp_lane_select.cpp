// Turning the lane plan into an installed lane: the stream lanes get pools of their own.

#include <boost/asio/this_coro.hpp>

#include "anytls/dialer.hpp"
#include "config/config.hpp"
#include "morph/tls.hpp"
#include "runtime/log.hpp"
#include "tessel/base/log_targets.hpp"
#include "tessel/base/task_executor.hpp"
#include "tessel/dial/dial_services.hpp"
#include "tessel/dial/dialer_build.hpp"
#include "tessel/dial/udp_lane.hpp"

namespace tessel {
namespace {

// A sink without an install function is allowed; the lane is then simply dropped.
void install(DialServices& services, UdpLane lane) {
    if (services.udp_lanes.install) services.udp_lanes.install(std::move(lane));
}

// Logs before building the lane, because `reason` is moved into it.
void disable(DialServices& services, std::string kind, std::string reason, std::string_view tag,
             std::string_view what) {
    TLOG_WARN(kTarget, "[{}] {} UDP lane disabled: {}", tag, what, reason);
    install(services, UdpLane{UdpLane::Disabled{std::move(kind), std::move(reason)}});
}

}  // namespace

// Plans first and builds second. Each path ends in one install call, with build errors turned into
// a disabled lane, so the previous node's lane does not stay in place after a failed selection.
boost::asio::awaitable<void> select_udp_lane(config::Config config, std::string resolved, std::string tag,
                                             DialServices& services) {
    // Done before planning, so the switch follows the new configuration even when the lane ends up
    // disabled.
    if (services.udp_lanes.set_speed_observation)
        services.udp_lanes.set_speed_observation(config.ovra_v2_speed_observation);

    auto plan = plan_udp_lane(config, resolved, tag);
    if (auto* settled = std::get_if<UdpLanePlan::Settled>(&plan.plan)) {
        if (settled->warning)
            TLOG_WARN(kTarget, "{}", settled->message);
        else
            TLOG_INFO(kTarget, "{}", settled->message);
        install(services, std::move(settled->lane));
        co_return;
    }
    // Settled plans have returned by now, so whatever is not an ovra2 stream falls through to the
    // AnyTLS part. A new plan alternative would need its own branch before that.
    if (std::holds_alternative<UdpLanePlan::Ovra2Stream>(plan.plan)) {
        auto params = co_await build_ovra2_client_config(config, resolved, services);
        if (!params) {
            disable(services, "ovra_v2", std::move(params.error()), tag, "Ovra v2 UoT");
            co_return;
        }
        // Overrides the size from the shared config builder, and must happen before the parameters
        // are frozen in a const object.
        params->pool_size = 2;
        const auto ex = runtime_executor(co_await boost::asio::this_coro::executor);
        auto shared = std::make_shared<const ovra2::Ovra2ClientConfig>(std::move(*params));
        auto pool = ovra2::new_ovra2_pool(ex, std::move(shared));
        // Set before the pool is shared; no maintenance runs for it until the forwarder asks.
        pool->uot = true;
        TLOG_INFO(kTarget, "[{}] Ovra v2 UoT UDP lane enabled", tag);
        install(services, UdpLane{UdpLane::Ovra2Uot{std::move(pool)}});
        co_return;
    }
    // A pool of its own, without warm slots.
    morph::ensure_crypto_provider();
    auto pool = anytls::build_anytls_config(anytls_params(config, resolved));
    if (!pool) {
        disable(services, "anytls", std::move(pool.error().text), tag, "AnyTLS UoT");
        co_return;
    }
    TLOG_INFO(kTarget, "[{}] AnyTLS UoT UDP lane enabled", tag);
    install(services, UdpLane{UdpLane::AnyTlsUot{std::move(*pool)}});
}

}  // namespace tessel
