/*
 * Turns a node's configuration into a protocol client wrapped in a shared Dialer. build_dialer
 * resolves the server, takes a bypass lease where TUN mode needs one, and hands both to
 * build_node_dialer, which picks one of three builders by the node's type. The builders start
 * background work as the mode and the warm flag allow, and report a failure as a step with its
 * text, which the service path words into one message. After a switch, schedule_warm_one asks for
 * one more connection on a dialer that already exists.
 */
#include "tessel/dial/dialer_build.hpp"

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "config/config.hpp"
#include "config/hex.hpp"
#include "morph/tls.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "tessel/base/log_targets.hpp"
#include "tessel/base/task_executor.hpp"

namespace tessel {
namespace {

// The limit is inclusive where it is used: with 3 pooled connections one more is requested, with 4
// none.
constexpr std::size_t kMorphWarmRefillBelow = 3;

// The first slot that is empty or holds a closed session, else 0; within the configured slots.
std::size_t warm_slot_index(anytls::AnyTLSPool& pool) {
    // The lock covers the whole scan, so the slots cannot be changed by another holder of slot_mu
    // while they are looked at. If each slot holds an open session, index stays 0 and slot 0 is
    // named.
    std::lock_guard lock(pool.slot_mu);
    const auto& slots = pool.slots();
    std::size_t index = 0;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i] || slots[i]->is_closed()) {
            index = i;
            break;
        }
    }
    // An index found by the loop is already below slots.size(), so the bound matters only when the
    // first free slot lies beyond kMaxSlots; it is then lowered to the last permitted slot. An
    // empty list gives 0.
    const std::size_t last = slots.empty() ? 15 : std::min(slots.size(), anytls::kMaxSlots) - 1;
    return std::min(index, last);
}

// BRENLOW_MORPH_WARM_POOL=0 (or "off") opens no Morph connection ahead of a dial; unset, the
// warm pool works as always. For measuring what the pool saves.
bool morph_warm_pool_off() {
    // The comparison is exact: an empty value, "OFF" or "false" leaves the warm pool on. The
    // variable is read again at each warm Morph build.
    const char* v = std::getenv("BRENLOW_MORPH_WARM_POOL");
    return v != nullptr && (std::string_view(v) == "0" || std::string_view(v) == "off");
}

// Returns a std::unexpected, which converts to the expected type of whichever builder co_returns
// it.
std::unexpected<DialerBuildError> build_failed(DialerBuildError::Step step, std::string text) {
    return std::unexpected(DialerBuildError{step, std::move(text)});
}

using BuiltNode = std::expected<SharedDialer, DialerBuildError>;

// Mode value 2: a traffic dialer.
boost::asio::awaitable<BuiltNode> build_morph_node(config::Config c, std::string resolved, bool warm,
                                                   std::shared_ptr<const void> hold) {
    morph::ensure_crypto_provider();
    auto key = config::decode_hex32(c.morph_static_pub);
    // The key is checked before a dialer exists, so a bad one is reported as its own step and no
    // connection is opened. `hold` belongs to this coroutine's frame, so a failed build also gives
    // up its share of the bypass lease.
    if (!key) co_return build_failed(DialerBuildError::Step::MorphKey, std::move(key.error()));
    const auto ex = runtime_executor(co_await boost::asio::this_coro::executor);
    // An empty `sni` falls back to the server name, and an empty API path to the fixed default.
    // The address passed on is the one already resolved by the caller.
    auto built =
        morph::build_morph_dialer(ex, c.server, c.morph_sni_root, c.sni.empty() ? c.server : c.sni,
                                  c.morph_api_path.empty() ? std::string("/api/v3/sync") : c.morph_api_path,
                                  std::move(resolved), *key, 2, c.auth_id, c.server_port, false);
    if (!built) co_return build_failed(DialerBuildError::Step::MorphDialer, std::move(built.error().text));
    if (warm) {
        // Cleared before start_warm_pool is called, so whatever that starts finds the flag already
        // false.
        if (morph_warm_pool_off()) (*built)->warm_pool_enabled.store(false);
        morph::start_warm_pool(*built);
    }
    co_return make_dialer(Dialer::Variant(std::move(*built)), std::move(hold));
}

boost::asio::awaitable<BuiltNode> build_anytls_node(config::Config c, std::string resolved, bool proxy_mode,
                                                    bool warm, std::shared_ptr<const void> hold) {
    morph::ensure_crypto_provider();
    auto pool = anytls::build_anytls_config(anytls_params(c, std::move(resolved)));
    if (!pool) co_return build_failed(DialerBuildError::Step::AnyTlsPool, std::move(pool.error().text));
    // Both conditions are needed: in TUN mode the slots stay cold even when the caller asks for a
    // warm start, which fits dials that each take a session of their own.
    if (warm && proxy_mode) {
        const auto ex = runtime_executor(co_await boost::asio::this_coro::executor);
        anytls::start_warm_slots(*pool, ex);
    }
    co_return make_dialer(Dialer::Variant(std::move(*pool)), std::move(hold));
}

boost::asio::awaitable<BuiltNode> build_ovra2_node(config::Config c, std::string resolved, bool proxy_mode,
                                                   DialServices& services, std::shared_ptr<const void> hold) {
    auto params = co_await build_ovra2_client_config(c, std::move(resolved), services);
    if (!params) co_return build_failed(DialerBuildError::Step::Ovra2Config, std::move(params.error()));
    const auto ex = runtime_executor(co_await boost::asio::this_coro::executor);
    // The parameters become a shared const object, so the pool and others that hold it can read
    // them without a lock as long as nobody changes them.
    auto shared = std::make_shared<const ovra2::Ovra2ClientConfig>(std::move(*params));
    auto pool = ovra2::new_ovra2_pool(ex, std::move(shared));
    // Depends on the mode alone, since this builder is not given the caller's warm flag.
    if (proxy_mode) ovra2::ensure_maintenance_task(pool);
    co_return make_dialer(Dialer::Variant(std::move(pool)), std::move(hold));
}

// The service's texts.
std::string service_build_text(DialerBuildError e) {
    // The ovra2 text goes out without a prefix, because errors such as "bad ovra_v2_edge_psk: ..."
    // already name what failed; the other steps carry a bare error and get one here.
    switch (e.step) {
        case DialerBuildError::Step::UnsupportedType:
            return unsupported_type_text(e.text);
        case DialerBuildError::Step::Ovra2Config:
            return std::move(e.text);
        case DialerBuildError::Step::AnyTlsPool:
            return "AnyTLS dialer: " + e.text;
        case DialerBuildError::Step::MorphKey:
            return "Morph static_pub: " + e.text;
        case DialerBuildError::Step::MorphDialer:
            return "Morph dialer: " + e.text;
    }
    // Reached only by a value outside the enum. With no default case above, compilers can warn
    // when a new step is left out.
    return std::move(e.text);
}

}  // namespace

std::string unsupported_type_text(std::string_view kind) {
    return fmt::format("unsupported node_type {}; expected ovra_v2 / anytls / morph", kind);
}

// `server` stays the configured name while `server_ip` carries the resolved address, so the TLS
// name never falls back to the address that was looked up.
anytls::AnyTLSConfig anytls_params(const config::Config& c, std::string resolved) {
    anytls::AnyTLSConfig params;
    params.server = c.server;
    params.sni = c.sni.empty() ? c.server : c.sni;
    params.password = c.password;
    params.server_ip = std::move(resolved);
    params.pool_size = c.anytls_pool_size == 0 ? 1 : c.anytls_pool_size;
    params.server_port = c.server_port;
    params.insecure = false;
    return params;
}

boost::asio::awaitable<std::expected<ovra2::Ovra2ClientConfig, std::string>> build_ovra2_client_config(
    config::Config config, std::string resolved, DialServices& services) {
    // Decoded only as a check: the result is dropped, and build_ovra2_config below gets the
    // configuration with the key still in its text form. Doing it first avoids a wait on address
    // lookups for a node that cannot be built.
    if (auto key = config::decode_hex32(config.ovra_v2_edge_psk); !key)
        co_return std::unexpected("bad ovra_v2_edge_psk: " + key.error());
    // `resolved` and the server name are copied into this call, because build_ovra2_config needs
    // both afterwards.
    auto candidates = co_await services.collect_control_ips(config.server, config.server_port, resolved);
    auto built = ovra2::build_ovra2_config(config, resolved, std::move(candidates));
    if (!built) co_return std::unexpected(std::move(built.error().text));
    co_return std::move(*built);
}

boost::asio::awaitable<std::expected<SharedDialer, DialerBuildError>> build_node_dialer(
    config::Config config, std::string resolved, DialServices& services, DialerStart start) {
    // Worked out before the branches, since each of them moves `config` away and it must not be
    // read after that.
    const bool proxy_mode = config::effective_mode(config) == "proxy";
    if (config.type == "morph") {
        auto building = build_morph_node(std::move(config), std::move(resolved), start.warm, std::move(start.hold));
        co_return co_await std::move(building);
    }
    if (config.type == "anytls") {
        auto building = build_anytls_node(std::move(config), std::move(resolved), proxy_mode, start.warm,
                                          std::move(start.hold));
        co_return co_await std::move(building);
    }
    if (config.type == "ovra_v2") {
        auto building =
            build_ovra2_node(std::move(config), std::move(resolved), proxy_mode, services, std::move(start.hold));
        co_return co_await std::move(building);
    }
    // The kind is normalized for the message only; the comparisons above use the type exactly as
    // configured.
    co_return build_failed(DialerBuildError::Step::UnsupportedType,
                           std::string(config::normalize_node_kind(config.type)));
}

boost::asio::awaitable<std::expected<BuiltDialer, std::string>> build_dialer(config::Config config,
                                                                             DialServices& services,
                                                                             bool hold_server_route) {
    // Works on this coroutine's own copy, so the caller's configuration keeps its candidates. They
    // are cleared before resolve_server_host runs, so the lookup does not see them.
    if (config.type == "anytls") config.anytls_entry_candidates.clear();
    auto resolved = co_await resolve_server_host(config, services.resolver);
    const bool proxy_mode = config::effective_mode(config) == "proxy";
    // The node server's host route is a lease the dialer keeps: it goes when the last dial
    // through this dialer ends, unless a newer lease holds the same address.
    DialerStart start;
    // The lease needs the resolved address, so it comes after the lookup, and it is taken before
    // the build so that connections started there find the route in place. If the build fails, the
    // lease goes with the discarded `start`.
    if (!proxy_mode && hold_server_route) start.hold = engine::tun::hold_bypass_routes(services.bypass, {resolved});
    // `resolved` is copied here because it is also returned to the caller, while `config` is moved
    // and not used again.
    auto building = build_node_dialer(std::move(config), resolved, services, std::move(start));
    auto dialer = co_await std::move(building);
    if (!dialer) co_return std::unexpected(service_build_text(std::move(dialer.error())));
    co_return BuiltDialer{std::move(*dialer), std::move(resolved)};
}

// `dialer` is taken by value, so it survives the 200 ms wait even if the slot moves on to another
// node. Another switch in that time may have closed it, which is why the Morph branch looks at
// `cancelled` before it refills.
boost::asio::awaitable<void> schedule_warm_one(SharedDialer dialer, std::string tag, std::uint16_t node_id) {
    co_await runtime::sleep_for(std::chrono::milliseconds(200));
    const auto& v = dialer->variant();
    if (const auto* pool = std::get_if<ovra2::SharedOvra2Pool>(&v)) {
        ovra2::request_refill(*pool, 1);
    } else if (const auto* morph = std::get_if<std::shared_ptr<morph::MorphDialer>>(&v)) {
        if (!(*morph)->cancelled.load() && (*morph)->pooled_count() <= kMorphWarmRefillBelow)
            morph::warm_pool_refill_one(*morph);
    } else if (const auto* anytls = std::get_if<std::shared_ptr<anytls::AnyTLSPool>>(&v)) {
        // warm_slot_index has released the slot lock when it returns, so no lock is held across
        // the co_await below.
        const auto index = warm_slot_index(**anytls);
        const auto ex = runtime_executor(co_await boost::asio::this_coro::executor);
        // The task gets its own shared pointer to the pool, so it can outlive this coroutine. Its
        // handle goes to the pool instead of being awaited here, which keeps this call from
        // waiting for the connection.
        anytls::register_warm_task(**anytls, runtime::spawn_task(ex, anytls::warm_one_slot(*anytls, index)));
    }
    TLOG_INFO(kTarget, "[{}] node_id={} delayed warm-one scheduled", tag, node_id);
}

}  // namespace tessel
