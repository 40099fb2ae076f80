/*
 * Reads the system's IPv4 route table, picks the machine's own default route from it and publishes
 * that route's interface index and next hop in shared cells. A refresh first notes the old values,
 * then chooses a row, and writes only after the row has passed its checks, so a refresh that finds
 * nothing usable keeps the last good values. The gateway cell is a flag and an address in two
 * atomics, and load and store touch them in opposite order.
 */
#include "engine/tun/physical_route.hpp"

#include <fmt/format.h>

#include "engine/direct.hpp"
#include "engine/tun/log_targets.hpp"
#include "engine/tun/tun_system.hpp"
#include "ovra/dialer.hpp"
#include "runtime/log.hpp"

namespace tessel::engine::tun {

constinit PhysicalGateway PHYSICAL_GATEWAY;

std::optional<Ipv4> PhysicalGateway::load() const {
    // The acquire pairs with the release in store(): a reader that sees true also sees the address
    // written before it, which is why the address itself can be read relaxed.
    if (!present_.load(std::memory_order_acquire)) return std::nullopt;
    return Ipv4(address_.load(std::memory_order_relaxed));
}

void PhysicalGateway::store(std::optional<Ipv4> gateway) {
    if (!gateway) {
        // Lowering the flag is enough. The old address stays in address_, but load() does not
        // return it while the flag reads false.
        present_.store(false, std::memory_order_release);
        return;
    }
    address_.store(gateway->to_uint(), std::memory_order_relaxed);
    present_.store(true, std::memory_order_release);
}

PhysicalCells process_physical_cells() {
    return {DIRECT_IFINDEX, ovra::PROTECT_IFINDEX, PHYSICAL_GATEWAY};
}

Ipv4 next_hop_of(const platform::Ipv4Route& route) {
    return route.gateway.value_or(Ipv4::any());
}

std::optional<platform::Ipv4Route> select_physical_default_route(std::span<const platform::Ipv4Route> rows) {
    const platform::Ipv4Route* best = nullptr;
    for (const auto& row : rows) {
        if (row.prefix_len != 0 || !row.destination.is_unspecified()) continue;
        // The comparison is strict, so metrics 25, 10, 10 pick the second row and the third does
        // not replace it.
        if (!best || row.metric < best->metric) best = &row;
    }
    if (!best) return std::nullopt;
    return *best;
}

std::string gateway_text(std::optional<Ipv4> gateway) {
    if (!gateway) return "None";
    return fmt::format("Some({})", gateway->to_string());
}

void refresh_physical_route_cache(TunSystem& system, PhysicalCells cells, std::string_view reason) {
    const auto old_index = cells.direct.load();
    const auto old_gateway = cells.gateway.load();
    std::optional<platform::Ipv4Route> chosen;
    if (auto rows = system.ipv4_routes()) chosen = select_physical_default_route(*rows);
    if (!chosen) {
        TLOG_WARN(kTarget,
                  "Windows physical route refresh skipped reason={} old_ifidx={} old_gw={}: no physical "
                  "default route",
                  reason, old_index, gateway_text(old_gateway));
        return;
    }
    if (chosen->ifindex == 0) {
        TLOG_WARN(
            kTarget,
            "Windows physical route refresh skipped reason={} old_ifidx={} old_gw={}: default ifidx is 0",
            reason, old_index, gateway_text(old_gateway));
        return;
    }
    const auto hop = next_hop_of(*chosen);
    const std::optional<Ipv4> gateway = hop.is_unspecified() ? std::nullopt : std::optional<Ipv4>(hop);
    cells.direct.store(chosen->ifindex);
    cells.protect.store(chosen->ifindex);
    cells.gateway.store(gateway);
    if (chosen->ifindex != old_index || gateway != old_gateway)
        TLOG_INFO(kTarget, "Windows physical route cache refreshed reason={} ifidx {}->{} gw {}->{}", reason,
                  old_index, chosen->ifindex, gateway_text(old_gateway), gateway_text(gateway));
}

void refresh_physical_route_cache(std::string_view reason) {
    if (auto system = installed_tun_system())
        refresh_physical_route_cache(*system, process_physical_cells(), reason);
}

}  // namespace tessel::engine::tun
