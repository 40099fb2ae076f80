/*
 * Adds, moves and removes IPv4 routes while keeping the change record in step with the system's
 * table. An add looks for the route, records it, then makes the system call, and takes the new
 * record back if the call did not create the route. Deletion starts from the record and not from
 * the system's table, so routes made by others are left out of it.
 */
#include "engine/tun/routes.hpp"

#include <fmt/format.h>

namespace tessel::engine::tun {

std::optional<TunNet> process_tun_net() {
    auto system = installed_tun_system();
    if (!system) return std::nullopt;
    // The installed system is kept for the process's life, so the reference stays valid.
    return TunNet{*system, tun_change_log(), process_physical_cells()};
}

platform::Ipv4Route ipv4_route(std::uint32_t ifindex, Ipv4 destination, std::uint8_t prefix_len,
                               Ipv4 next_hop, std::uint32_t metric) {
    platform::Ipv4Route r;
    r.ifindex = ifindex;
    r.destination = destination;
    r.prefix_len = prefix_len;
    if (!next_hop.is_unspecified()) r.gateway = next_hop;
    r.metric = metric;
    return r;
}

std::string route_add_error(Ipv4 destination, std::uint8_t prefix_len, std::uint32_t code) {
    return fmt::format("CreateIpForwardEntry2 dest={}/{} failed: {}", destination.to_string(), prefix_len,
                       code);
}

Status add_ipv4_route(TunNet& net, const platform::Ipv4Route& route) {
    const auto change = TunChange::of_route(route);
    // Asked before anything is recorded, so that the branches below can tell a record from an
    // earlier call from one made in this call.
    const bool ours = net.changes.holds(change);
    // A failed lookup does not count as present. The add is tried then, and its result code
    // settles the question.
    if (auto there = net.system.ipv4_route_exists(route); there && *there) return {};
    // Recorded first: a run killed between the two steps leaves a record of a route that may
    // exist, never a route without a record.
    if (!ours) net.changes.add(change);
    const auto code = net.system.add_ipv4_route(route);
    if (code == 0) return {};
    // The route turned up after the lookup, or the lookup failed. It is in place, so this is
    // success, but only a record that was there before the call is kept.
    if (code == platform::NetConfig::kObjectAlreadyExists) {
        if (!ours) net.changes.remove(change);
        return {};
    }
    net.changes.remove(change);
    return fail(ErrorKind::Other, route_add_error(route.destination, route.prefix_len, code),
                static_cast<int>(code));
}

void delete_own_routes(TunNet& net, Ipv4 destination, std::uint8_t prefix_len,
                       const std::optional<platform::Ipv4Route>& keep) {
    for (const auto& route : net.changes.routes_to(destination, prefix_len)) {
        if (keep && same_route(route, *keep)) continue;
        net.system.delete_ipv4_route(route);
        net.changes.remove(TunChange::of_route(route));
    }
}

Status replace_host_route(TunNet& net, std::uint32_t ifindex, Ipv4 destination, std::uint8_t prefix_len,
                          Ipv4 next_hop) {
    const auto route = ipv4_route(ifindex, destination, prefix_len, next_hop, 1);
    // Passing the wanted route as the one to keep means an identical recorded route is not deleted
    // and added again, so the destination does not lose its route for a moment.
    delete_own_routes(net, destination, prefix_len, route);
    return add_ipv4_route(net, route);
}

}  // namespace tessel::engine::tun
