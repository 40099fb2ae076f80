#pragma once
// Removal of the system-wide changes of TUN mode that would outlive the adapter: the split
// default routes, the SystemTCP peer route and firewall rule, the LAN and resolver bypass
// routes, and every host route of the dynamic bypass table. Deletion goes by destination and
// prefix length alone, whoever made the route, so leftovers of an earlier run go too.

#include <cstdint>
#include <functional>

#include "engine/ipv4.hpp"
#include "tessel/bypass_routes.hpp"

namespace tessel {

inline constexpr const char* kSystemTcpFirewallRule = "BrenlowCore SystemTCP";

// How routes and the firewall rule are deleted. The TUN engine's route code installs them;
// until then the cleanup has nothing it can touch.
struct TunCleanupOps {
    // Deletes every route destination/prefix_len on any interface; errors are ignored.
    std::function<void(engine::Ipv4 destination, std::uint8_t prefix_len)> delete_routes;
    // Deletes the firewall rule of that name; a missing rule is no failure.
    std::function<void(const char* rule)> delete_firewall_rule;
};

void set_tun_cleanup_ops(TunCleanupOps ops);

// Never fails; logs "Routes cleaned up" on every call. The bypass table is emptied under its
// lock and its routes deleted after the lock is released.
void cleanup_tun_routes(DynamicBypassTable& table = dynamic_bypass_table());

}  // namespace tessel
