#pragma once
// The IPv4 route primitives of the TUN engine. Every route goes through the change record:
// what the engine adds is recorded before it is added, and what it deletes is only what it
// recorded. A route that is already in place, whoever made it, is left alone and not recorded.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/ipv4.hpp"
#include "engine/tun/change_log.hpp"
#include "engine/tun/physical_route.hpp"
#include "engine/tun/tun_system.hpp"
#include "runtime/io_error.hpp"

namespace tessel::engine::tun {

// What one engine's network setup works on: the system, the record of its changes, and the
// physical interface values.
struct TunNet {
    TunSystem& system;
    TunChangeLog& changes;
    PhysicalCells physical;
};

// The process's, over the installed system; empty while none is installed.
std::optional<TunNet> process_tun_net();

// A route row; a next hop of 0.0.0.0 makes it on-link.
platform::Ipv4Route ipv4_route(std::uint32_t ifindex, Ipv4 destination, std::uint8_t prefix_len,
                               Ipv4 next_hop, std::uint32_t metric);

// "CreateIpForwardEntry2 dest=<destination>/<prefix length> failed: <code>"
std::string route_add_error(Ipv4 destination, std::uint8_t prefix_len, std::uint32_t code);

// Success when the route is in place afterwards: added (and recorded), or found already there
// (not recorded, since it is not ours to delete).
Status add_ipv4_route(TunNet& net, const platform::Ipv4Route& route);

// Deletes the recorded routes with this destination and prefix length on any interface, except
// one identical to `keep`, and forgets them; deletion errors are ignored.
void delete_own_routes(TunNet& net, Ipv4 destination, std::uint8_t prefix_len,
                       const std::optional<platform::Ipv4Route>& keep = std::nullopt);

// Moves the engine's own route to destination/prefix onto this interface and next hop with
// metric 1: its other recorded routes there go, then add_ipv4_route.
Status replace_host_route(TunNet& net, std::uint32_t ifindex, Ipv4 destination, std::uint8_t prefix_len,
                          Ipv4 next_hop);

}  // namespace tessel::engine::tun
