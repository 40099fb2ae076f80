// The process's service environment: the real TUN engine, egress generations, routing profile
// and clean-up. Kept apart from the session and dispatcher code, which take it as a parameter.

#include <boost/json/value.hpp>

#include "engine/fakeip.hpp"
#include "engine/tun/tun_cleanup.hpp"
#include "tessel/control/config_paths.hpp"
#include "tessel/service/service_dispatch.hpp"
#include "tessel/service/service_session.hpp"
#include "tessel/tun/service_dial.hpp"

namespace tessel {

// The first call builds the environment and later calls return that same object; a function-local
// static is initialised once even when several threads arrive together. It is allocated and not
// freed, so the references that coroutines take and the pointer a session keeps in its env field
// stay valid until the process ends.
ServiceEnv& service_env() {
    // The initialiser is positional: the entries must keep the order in which ServiceEnv and,
    // nested inside it, EgressOps declare their fields.
    static auto* env = new ServiceEnv{
        dial_services(),
        [](const config::Config& config, bool force, std::string_view reason) {
            return engine::apply_engine_config(config, force, reason);
        },
        [](tun::TunEngineOptions options) { return tun::run_tun_engine(std::move(options)); },
        EgressOps{
            [] { return next_egress_generation(); },
            [](config::Config config, std::uint64_t generation) {
                return prepare_tun_egress(std::move(config), generation, dial_services());
            },
            [](SharedTunEgress egress, std::string_view reason) {
                discard_tun_egress(std::move(egress), reason, dial_services());
            },
            [](SharedTunEgress egress) { retire_tun_egress(std::move(egress), dial_services()); },
            [](SharedDialer dialer) -> boost::asio::awaitable<std::expected<std::uint64_t, std::string>> {
                // The probe's error is reduced to its text here, so callers of this entry handle a
                // plain string; a successful value passes through unchanged.
                auto probing = pre_swap_probe(std::move(dialer));
                auto probed = co_await std::move(probing);
                if (!probed) co_return std::unexpected(probed.error().text());
                co_return *probed;
            },
            [](SharedTunEgress egress, std::string phase) {
                return tun_egress_probe_task(std::move(egress), std::move(phase));
            },
            [](SharedTunEgress first) { return std::make_shared<TunEgressSlot>(std::move(first)); },
            [](TunEgressSlot& slot) { return slot.current(); },
            [](TunEgressSlot& slot, SharedTunEgress next, std::uint64_t& current_gen) {
                return slot.install_if_newer(std::move(next), current_gen);
            },
            [](SharedTunEgressSlot slot) {
                return tun::service_tun_dial(std::move(slot), engine::tun::dynamic_bypass_table(),
                                             tun::bypass_refresh_clock());
            },
        },
        recent_urltests(),
        urltest_services(),
        [] { engine::tun::cleanup_tun_routes(); },
        [] { engine::fakeip_persist(engine::fakeip_pool(), true); },
        [](config::Config& config) {
            // The policy is fetched on each call, not captured when the environment is built. The
            // config comes in by reference, so the caller's own object is the one confined.
            const auto policy = service_path_policy();
            return confine_config_paths(config, policy);
        },
    };
    return *env;
}

// Binds the process-wide slot and environment to the four-argument form. Both are passed by
// reference across suspensions, which holds because neither object is ever destroyed.
boost::asio::awaitable<CommandReply> dispatch_command(std::string name, boost::json::value params) {
    auto dispatching = dispatch_command(std::move(name), std::move(params), service_session(), service_env());
    co_return co_await std::move(dispatching);
}

}  // namespace tessel

