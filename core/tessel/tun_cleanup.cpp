/*
 * Undoes TUN routing by calling deletion callbacks kept in one process-wide holder. Each cleanup
 * copies the callbacks under the holder's lock and runs them after releasing it, so a callback may
 * itself install new ones without deadlock. A callback that is not set is skipped, and the rest of
 * the cleanup still runs.
 */
#include "tessel/tun_cleanup.hpp"

#include <mutex>
#include <string_view>
#include <utility>

#include "engine/dns_settings.hpp"
#include "engine/ipv4_text.hpp"
#include "runtime/log.hpp"

namespace tessel {

namespace {

struct OpsHolder {
    std::mutex mu;
    TunCleanupOps ops;
};

OpsHolder& holder() {
    // Allocated once and never freed, so a cleanup running during static destruction still finds a
    // live mutex.
    static auto* h = new OpsHolder();
    return *h;
}

TunCleanupOps current_ops() {
    auto& h = holder();
    std::lock_guard lock(h.mu);
    return h.ops;
}

struct Prefix {
    engine::Ipv4 destination;
    std::uint8_t length;
};

engine::Ipv4 v4(const char* text) {
    return boost::asio::ip::make_address_v4(text);
}

// The built-in address of the first DNS-over-HTTPS resolver: its host route keeps the resolver
// reachable outside the tunnel.
std::optional<engine::Ipv4> first_doh_address() {
    const auto settings = engine::DnsSettings::builtin();
    if (settings.doh_endpoints.empty()) return std::nullopt;
    std::string_view address = settings.doh_endpoints.front().address;
    return engine::parse_ipv4_text(address.substr(0, address.rfind(':')));
}

}  // namespace

void set_tun_cleanup_ops(TunCleanupOps ops) {
    auto& h = holder();
    std::lock_guard lock(h.mu);
    h.ops = std::move(ops);
}

void cleanup_tun_routes(DynamicBypassTable& table) {
    const auto ops = current_ops();
    auto remove = [&](engine::Ipv4 destination, std::uint8_t length) {
        if (ops.delete_routes) ops.delete_routes(destination, length);
    };

    // The two /1 prefixes together cover all of IPv4 and win over a /0 default route by being
    // longer.
    for (const Prefix& p :
         {Prefix{v4("0.0.0.0"), 1}, Prefix{v4("128.0.0.0"), 1}, Prefix{v4("172.19.0.2"), 32}})
        remove(p.destination, p.length);
    if (ops.delete_firewall_rule) ops.delete_firewall_rule(kSystemTcpFirewallRule);
    for (const Prefix& p : {Prefix{v4("10.0.0.0"), 8}, Prefix{v4("172.16.0.0"), 12},
                            Prefix{v4("192.168.0.0"), 16}, Prefix{v4("169.254.0.0"), 16}})
        remove(p.destination, p.length);
    if (auto doh = first_doh_address()) remove(*doh, 32);
    remove(v4("119.29.29.29"), 32);
    remove(v4("1.1.1.1"), 32);

    // The table is emptied even when no route callback is set.
    for (const auto& address : table.take_all())
        remove(address, 32);
    TLOG_INFO("tessel", "Routes cleaned up");
}

}  // namespace tessel
