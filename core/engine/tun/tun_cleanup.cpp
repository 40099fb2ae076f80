#include "engine/tun/tun_cleanup.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "engine/tun/log_targets.hpp"
#include "engine/tun/netsh.hpp"
#include "runtime/log.hpp"

namespace tessel::engine::tun {

namespace {

std::string describe(const TunChange& change) {
    switch (change.kind) {
        case TunChange::Kind::Route:
            return fmt::format("route {}/{} on interface {}", change.route.destination.to_string(),
                               change.route.prefix_len, change.route.ifindex);
        case TunChange::Kind::FirewallRule:
            return "firewall rule " + change.name;
        case TunChange::Kind::AdapterDns:
            return "DNS setting of " + change.name;
    }
    return "change";
}

// Empty when the change is gone from the system (also when it was gone already); else why not.
std::optional<std::string> undo_on_system(TunNet& net, const TunChange& change) {
    switch (change.kind) {
        case TunChange::Kind::Route: {
            const auto code = net.system.delete_ipv4_route(change.route);
            if (code == 0 || code == platform::NetConfig::kNotFound) return std::nullopt;
            return fmt::format("delete failed: {}", code);
        }
        case TunChange::Kind::FirewallRule: {
            auto r = run_netsh(net.system, {"advfirewall", "firewall", "delete", "rule", "name=" + change.name});
            if (r || r.error().text.find(kNoMatchingRule) != std::string::npos) return std::nullopt;
            return r.error().text;
        }
        case TunChange::Kind::AdapterDns:
            if (auto r = net.system.restore_adapter_dns(change.name); !r) return r.error().text;
            return std::nullopt;
    }
    return std::nullopt;
}

// A change that could not be undone stays in the record, so the next start tries again.
bool undo(TunNet& net, const TunChange& change) {
    if (auto failed = undo_on_system(net, change)) {
        TLOG_WARN(kTarget, "TUN change kept for the next start: {}: {}", describe(change), *failed);
        return false;
    }
    net.changes.remove(change);
    return true;
}

bool is_split_route(const TunChange& c) {
    return c.kind == TunChange::Kind::Route && c.route.prefix_len == 1;
}

// The split routes go first, so no traffic is sent into the tunnel while the rest is undone;
// then everything else in the order it was made.
std::size_t undo_all(TunNet& net) {
    const auto changes = net.changes.entries();
    std::size_t undone = 0;
    for (const auto& c : changes)
        if (is_split_route(c) && undo(net, c)) ++undone;
    for (const auto& c : changes)
        if (!is_split_route(c) && undo(net, c)) ++undone;
    return undone;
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

Result<TunRecordUndo> undo_tun_record(TunSystem& system, const std::filesystem::path& record) {
    const auto hold = TunRecordHold::try_take(record);
    if (!hold) return TunRecordUndo{.held_elsewhere = true};
    TunChangeLog changes(record);
    TunRecordUndo out;
    out.recorded = changes.entries().size();
    if (out.recorded == 0) return out;
    TunNet net{system, changes, process_physical_cells()};
    out.undone = recover_tun_leftovers(net);
    return out;
}

Result<TunRecordUndo> undo_tun_record(const std::filesystem::path& record) {
    {
        // Opening the system needs rights that an empty record does not call for.
        const auto hold = TunRecordHold::try_take(record);
        if (!hold) return TunRecordUndo{.held_elsewhere = true};
        if (TunChangeLog(record).entries().empty()) return TunRecordUndo{};
    }
    auto system = open_platform_tun_system();
    if (!system) return fail(std::move(system.error()));
    return undo_tun_record(**system, record);
}

}  // namespace tessel::engine::tun
