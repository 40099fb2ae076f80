#pragma once
// The network configuration the TUN engine applies while it starts: the adapter's address and
// MTU, the physical default route, the routes that send all IPv4 traffic into the adapter, the
// adapter's DNS server, the bypass routes that keep the node's servers, private networks and
// three public resolvers outside it, and the firewall rule of the SystemTCP listener. Every
// change is recorded (change_log.hpp), so cleanup_tun_routes undoes exactly these changes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/ipv4.hpp"
#include "engine/tun/addresses.hpp"
#include "engine/tun/routes.hpp"
#include "runtime/io_error.hpp"

namespace tessel::engine::tun {

inline constexpr const char* kAdapterName = "Ovra";
inline constexpr const char* kSystemTcpFirewallRule = "BrenlowCore SystemTCP";
inline constexpr std::uint8_t kTunPrefixLen = 30;
inline constexpr std::uint16_t kMinMtu = 576;
inline constexpr std::uint16_t kMaxMtu = 1500;
// Routes of equal destination and prefix are ordered by metric alone here, so the split
// routes take the lowest metric to win over a 0.0.0.0/1 or 128.0.0.0/1 another program left
// in place; one with metric 0 as well makes the add fail, and the start with it.
inline constexpr std::uint32_t kSplitRouteMetric = 0;
inline constexpr std::uint32_t kPeerRouteMetric = 1;
inline constexpr std::uint32_t kBypassMetric = 1;

struct Prefix {
    Ipv4 destination;
    std::uint8_t length;
};
// The private networks that stay on the physical interface, in the order they are routed.
const std::vector<Prefix>& lan_bypass_prefixes();
// The public resolvers whose /32 routes stay on the physical interface: the first built-in
// DNS-over-HTTPS resolver's address (when it has one), 119.29.29.29, 1.1.1.1.
std::vector<Ipv4> public_resolver_addresses();

std::uint16_t clamp_tun_mtu(std::uint16_t mtu);

// The start's configuration on the adapter `adapter_ifindex`. The first fatal error (address,
// adapter lookup, split routes) returns at once; what was applied before it stays recorded for
// cleanup_tun_routes. Other failures are logged and the configuration goes on.
Status configure_routes(TunNet& net, const std::vector<std::string>& server_ips,
                        std::uint32_t adapter_ifindex, std::uint16_t mtu);
Status configure_routes(const std::vector<std::string>& server_ips, std::uint32_t adapter_ifindex,
                        std::uint16_t mtu);

// Points the adapter's DNS server at the peer address; the command's output or its error.
Result<std::string> set_tun_dns(TunNet& net);

// Replaces the inbound rule for the SystemTCP listener's port. Only logged, never fails.
void install_systemtcp_firewall_rule(TunNet& net, std::uint16_t port);
void install_systemtcp_firewall_rule(std::uint16_t port);

}  // namespace tessel::engine::tun
