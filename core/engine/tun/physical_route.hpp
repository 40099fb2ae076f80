#pragma once
// The physical interface behind the tunnel: which interface and next hop the machine's own
// default route uses, kept in process-wide values that sockets and bypass routes read while the
// adapter holds the default traffic.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/ipv4.hpp"
#include "ovra/interface_index.hpp"
#include "platform/net_config.hpp"

namespace tessel::engine::tun {

class TunSystem;

// The next hop of the physical default route; absent for an on-link default route. Readers
// never block; the address is stored before the present flag.
class PhysicalGateway {
  public:
    constexpr PhysicalGateway() = default;
    PhysicalGateway(const PhysicalGateway&) = delete;
    PhysicalGateway& operator=(const PhysicalGateway&) = delete;

    std::optional<Ipv4> load() const;
    void store(std::optional<Ipv4> gateway);

  private:
    std::atomic<std::uint32_t> address_{0};
    std::atomic<bool> present_{false};
};

extern PhysicalGateway PHYSICAL_GATEWAY;

// The three values a refresh writes: the direct sockets' index, the protected sockets' index
// (always the same value) and the gateway. The process's are DIRECT_IFINDEX, PROTECT_IFINDEX
// and PHYSICAL_GATEWAY; a test makes its own.
struct PhysicalCells {
    ovra::InterfaceIndex& direct;
    ovra::InterfaceIndex& protect;
    PhysicalGateway& gateway;
};
PhysicalCells process_physical_cells();

// The next hop of a row as the route choice sees it: 0.0.0.0 for an on-link row (the platform
// gives those without a next hop).
Ipv4 next_hop_of(const platform::Ipv4Route& route);

// The physical default route: among the 0.0.0.0/0 rows the lowest route metric, the first in
// table order on equal metrics. The tunnel's 0.0.0.0/1 and 128.0.0.0/1 never qualify.
std::optional<platform::Ipv4Route> select_physical_default_route(std::span<const platform::Ipv4Route> rows);

// "None" or "Some(a.b.c.d)".
std::string gateway_text(std::optional<Ipv4> gateway);

// Reads the table again and writes the three values; `reason` only names the caller in the log.
// An unreadable table, no default route or one on interface 0 leave the values as they were.
void refresh_physical_route_cache(TunSystem& system, PhysicalCells cells, std::string_view reason);
// The same over the installed system and the process's values; nothing without a system.
void refresh_physical_route_cache(std::string_view reason);

}  // namespace tessel::engine::tun
