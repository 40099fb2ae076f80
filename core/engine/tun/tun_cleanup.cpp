#include "engine/tun/tun_cleanup.hpp"

#include <string>

#include "engine/tun/log_targets.hpp"
#include "engine/tun/netsh.hpp"
#include "runtime/log.hpp"

namespace tessel::engine::tun {

namespace {

void undo(TunNet& net, const TunChange& change) {
    switch (change.kind) {
        case TunChange::Kind::Route:
            net.system.delete_ipv4_route(change.route);
            break;
        case TunChange::Kind::FirewallRule:
            (void)run_netsh(net.system, {"advfirewall", "firewall", "delete", "rule", "name=" + change.name});
            break;
        case TunChange::Kind::AdapterDns:
            net.system.restore_adapter_dns(change.name);
            break;
    }
    net.changes.remove(change);
}

bool is_split_route(const TunChange& c) {
    return c.kind == TunChange::Kind::Route && c.route.prefix_len == 1;
}

// The split routes go first, so no traffic is sent into the tunnel while the rest is undone;
// then everything else in the order it was made.
std::size_t undo_all(TunNet& net) {
    const auto changes = net.changes.entries();
    for (const auto& c : changes)
        if (is_split_route(c)) undo(net, c);
    for (const auto& c : changes)
        if (!is_split_route(c)) undo(net, c);
    net.changes.clear();
    return changes.size();
}

}  // namespace

void cleanup_tun_routes(TunNet& net, DynamicBypassTable& table) {
    // The table's routes are in the record with the rest; emptying it makes late releases
    // of its leases harmless.
    (void)table.take_all();
    undo_all(net);
    TLOG_INFO(kTarget, "Routes cleaned up");
}

void cleanup_tun_routes() {
    if (auto net = process_tun_net()) {
        cleanup_tun_routes(*net, dynamic_bypass_table());
        return;
    }
    (void)dynamic_bypass_table().take_all();
    TLOG_INFO(kTarget, "Routes cleaned up");
}

std::size_t recover_tun_leftovers(TunNet& net) {
    const auto left = net.changes.entries().size();
    if (left == 0) return 0;
    TLOG_INFO(kTarget, "Undoing {} TUN changes left by an earlier run", left);
    return undo_all(net);
}

std::size_t recover_tun_leftovers() {
    auto net = process_tun_net();
    return net ? recover_tun_leftovers(*net) : 0;
}

}  // namespace tessel::engine::tun
