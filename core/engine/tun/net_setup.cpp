/*
 * Applies the start's network configuration in a fixed order: address, MTU, adapter check,
 * physical route, peer route, DNS, split routes and finally bypass routes. The physical route is
 * looked up before the split routes go in, and its interface and gateway are both published in
 * net.physical and used for the bypass routes. Only the address, the adapter lookup and the split
 * routes can fail the start; the other steps log and go on. The overloads without a TunNet fetch
 * the process-wide one and report an error or a warning when there is none.
 */
#include "engine/tun/net_setup.hpp"

#include <algorithm>
#include <string_view>

#include "engine/dns_settings.hpp"
#include "engine/tun/log_targets.hpp"
#include "engine/tun/netsh.hpp"
#include "net/ip_literal.hpp"
#include "ovra/host_lookup.hpp"
#include "runtime/log.hpp"

namespace tessel::engine::tun {

namespace {

// make_address_v4 throws on malformed text, so this is meant for the literals in this file and not
// for input.
Ipv4 v4(const char* text) {
    return boost::asio::ip::make_address_v4(text);
}

// Prefers the system's number; errors without one (code 0) show their text.
std::string code_text(const IoError& e) {
    return e.os_code != 0 ? std::to_string(e.os_code) : e.text;
}

std::optional<TunNet> installed_net() {
    return process_tun_net();
}

IoError no_system() {
    return IoError::other("no TUN system installed");
}

// The MTU is written only after the interface could be read, and `done` stays a success unless one
// of the two calls fails. A failure leaves the adapter's own MTU in use and does not stop the
// start.
void set_mtu(TunNet& net, std::uint32_t adapter, std::uint16_t mtu) {
    auto current = net.system.interface_mtu(adapter);
    Status done;
    if (!current)
        done = fail(ErrorKind::Other, "GetIpInterfaceEntry failed: " + code_text(current.error()));
    else if (auto set = net.system.set_interface_mtu(adapter, mtu); !set)
        done = fail(ErrorKind::Other, "SetIpInterfaceEntry failed: " + code_text(set.error()));
    if (done)
        TLOG_INFO(kTarget, "TUN MTU set to {}", mtu);
    else
        TLOG_WARN(kTarget, "set MTU failed (continuing): {}", done.error().text);
}

// Writes the three physical values from the route the start found; the route itself, or
// nothing when there is none.
std::optional<platform::Ipv4Route> find_physical_route(TunNet& net) {
    // A route table that cannot be read ends like a table without a default route: a warning, and
    // net.physical keeps the values it had.
    std::optional<platform::Ipv4Route> found;
    if (auto rows = net.system.ipv4_routes()) found = select_physical_default_route(*rows);
    if (!found) {
        TLOG_WARN(kTarget, "No physical default route found; Windows TUN direct/bypass may be unavailable");
        return std::nullopt;
    }
    net.physical.direct.store(found->ifindex);
    net.physical.protect.store(found->ifindex);
    const auto hop = next_hop_of(*found);
    if (!hop.is_unspecified()) {
        net.physical.gateway.store(hop);
    } else {
        // Clears the gateway explicitly, so one stored by an earlier start cannot outlive a change
        // of network.
        net.physical.gateway.store(std::nullopt);
        TLOG_WARN(kTarget,
                  "Physical default route has on-link gateway 0.0.0.0; host-route bypass disabled, direct "
                  "sockets use ifidx={}",
                  found->ifindex);
    }
    TLOG_INFO(kTarget, "Physical interface index for direct: {}", found->ifindex);
    return found;
}

// A LAN prefix is added only where the table has no route for it at all: any route with that
// destination and prefix already keeps the network off the split routes, and it is not ours.
Status add_lan_route(TunNet& net, const Prefix& p, std::uint32_t ifindex, Ipv4 gateway) {
    // If the table cannot be read, the add is tried anyway and its own result decides.
    if (auto rows = net.system.ipv4_routes()) {
        const bool present = std::any_of(rows->begin(), rows->end(), [&](const platform::Ipv4Route& r) {
            return r.destination == p.destination && r.prefix_len == p.length;
        });
        if (present) return {};
    }
    return add_ipv4_route(net, ipv4_route(ifindex, p.destination, p.length, gateway, kBypassMetric));
}

// Needs a real next hop, which configure_routes checks before the call. Each route stands alone:
// one that fails does not keep the others from being added.
void add_bypass_routes(TunNet& net, const std::vector<std::string>& server_ips, std::uint32_t ifindex,
                       Ipv4 gateway) {
    for (const auto& p : lan_bypass_prefixes())
        if (auto done = add_lan_route(net, p, ifindex, gateway); !done)
            TLOG_WARN(kTarget, "LAN bypass route {}/{} failed: {}", p.destination.to_string(), p.length,
                      done.error().text);
    for (const auto& text : server_ips) {
        if (text.size() > 15) continue;
        const auto address = net::parse_ipv4(text);
        if (!address) continue;
        if (auto done = replace_host_route(net, ifindex, *address, 32, gateway))
            TLOG_INFO(kTarget, "Bypass route: {} via {} (metric 1)", address->to_string(),
                      gateway.to_string());
        else
            TLOG_WARN(kTarget, "Server bypass {} failed: {}", address->to_string(), done.error().text);
    }
    // The result is dropped on purpose: a failed resolver route is neither logged here nor a
    // reason to stop.
    for (const auto& address : public_resolver_addresses())
        (void)replace_host_route(net, ifindex, address, 32, gateway);
    TLOG_INFO(kTarget, "Routes configured (gw={}, {} server IPs)", gateway.to_string(), server_ips.size());
}

}  // namespace

const std::vector<Prefix>& lan_bypass_prefixes() {
    static const std::vector<Prefix> prefixes{
        {v4("10.0.0.0"), 8}, {v4("172.16.0.0"), 12}, {v4("192.168.0.0"), 16}, {v4("169.254.0.0"), 16}};
    return prefixes;
}

std::vector<Ipv4> public_resolver_addresses() {
    std::vector<Ipv4> out;
    const auto settings = DnsSettings::builtin();
    // An IPv6 or unparsable address is left out, and the list then holds just the two fixed
    // resolvers.
    if (!settings.doh_endpoints.empty()) {
        const auto doh = ovra::parse_socket_addr(settings.doh_endpoints.front().address);
        if (doh && doh->address().is_v4()) out.push_back(doh->address().to_v4());
    }
    out.push_back(v4("119.29.29.29"));
    out.push_back(v4("1.1.1.1"));
    return out;
}

// For example 9000 becomes 1500 and 0 becomes 576.
std::uint16_t clamp_tun_mtu(std::uint16_t mtu) {
    return std::clamp(mtu, kMinMtu, kMaxMtu);
}

Status configure_routes(TunNet& net, const std::vector<std::string>& server_ips, std::uint32_t adapter,
                        std::uint16_t requested_mtu) {
    const auto mtu = clamp_tun_mtu(requested_mtu);
    TLOG_INFO(kTarget, "Configuring routes (mtu={})...", mtu);

    // An address that is already there counts as success, so a start on an adapter that kept its
    // address goes on.
    const auto address_code = net.system.add_ipv4_address(adapter, kTunAddress, kTunPrefixLen);
    if (address_code != 0 && address_code != platform::NetConfig::kObjectAlreadyExists)
        return fail(ErrorKind::Other, fmt::format("CreateUnicastIpAddressEntry failed: {}", address_code),
                    static_cast<int>(address_code));

    set_mtu(net, adapter, mtu);

    // Confirms that the adapter can be found by name; the routes below use the `adapter` index
    // passed in.
    auto index = net.system.interface_index(kAdapterName);
    if (!index) return fail(ErrorKind::Other, "Wintun adapter 'Ovra' not found via GetAdaptersAddresses");
    TLOG_INFO(kTarget, "TUN interface index: {}", *index);

    // Split routes an earlier run of ours left are gone with recovery or cleanup; those of
    // other programs are not ours to delete.
    delete_own_routes(net, v4("0.0.0.0"), 1);
    delete_own_routes(net, v4("128.0.0.0"), 1);

    // Has to come before the split routes are added, so the table it reads does not yet hold this
    // start's own.
    const auto physical = find_physical_route(net);

    const auto peer = ipv4_route(adapter, kPeerAddress, 32, Ipv4::any(), kPeerRouteMetric);
    delete_own_routes(net, kPeerAddress, 32, peer);
    if (auto done = add_ipv4_route(net, peer))
        TLOG_INFO(kTarget, "SystemTCP peer route: 172.19.0.2/32 on-link via TUN");
    else
        TLOG_WARN(kTarget, "SystemTCP peer route 172.19.0.2/32 failed: {}", done.error().text);

    if (auto dns = set_tun_dns(net))
        TLOG_INFO(kTarget, "TUN DNS set to 172.19.0.2 ({})", *dns);
    else
        TLOG_WARN(kTarget, "TUN DNS setup failed (continuing): {}", dns.error().text);

    // The adapter is point-to-point: the split routes are on-link on it, since a next hop that
    // is the adapter's own address is refused here.
    for (const char* half : {"0.0.0.0", "128.0.0.0"})
        if (auto done = add_ipv4_route(net, ipv4_route(adapter, v4(half), 1, Ipv4::any(), kSplitRouteMetric));
            !done)
            return done;

    if (physical && !next_hop_of(*physical).is_unspecified())
        add_bypass_routes(net, server_ips, physical->ifindex, next_hop_of(*physical));
    else
        TLOG_WARN(kTarget,
                  "No usable non-zero default gateway found, LAN/server/DNS host-route bypass skipped");
    return {};
}

Status configure_routes(const std::vector<std::string>& server_ips, std::uint32_t adapter_ifindex,
                        std::uint16_t mtu) {
    auto net = installed_net();
    if (!net) return fail(no_system());
    return configure_routes(*net, server_ips, adapter_ifindex, mtu);
}

Result<std::string> set_tun_dns(TunNet& net) {
    // Recorded before the command runs: the restore is harmless when nothing was replaced.
    const auto change = TunChange::adapter_dns(kAdapterName);
    // The holds check keeps a repeated call from recording the same change twice.
    if (!net.changes.holds(change)) net.changes.add(change);
    // With validate=no netsh does not probe the server while setting it, so the command does not
    // depend on the peer address answering yet.
    return run_netsh(net.system, {"interface", "ipv4", "set", "dnsservers", "name=Ovra", "source=static",
                                  "address=172.19.0.2", "register=none", "validate=no"});
}

// Deletes by name before adding, because netsh would otherwise keep a second rule of that name
// with the old port. The delete's result is ignored, since on a first run there is nothing to
// delete.
void install_systemtcp_firewall_rule(TunNet& net, std::uint16_t port) {
    const std::string name = std::string("name=") + kSystemTcpFirewallRule;
    (void)run_netsh(net.system, {"advfirewall", "firewall", "delete", "rule", name});
    // Recorded before the add, so cleanup knows of the rule even if the command times out after
    // having taken effect.
    const auto change = TunChange::firewall_rule(kSystemTcpFirewallRule);
    if (!net.changes.holds(change)) net.changes.add(change);
    // The rule admits only TCP from the peer address to the adapter's address on this one port, in
    // every firewall profile.
    auto added =
        run_netsh(net.system, {"advfirewall", "firewall", "add", "rule", name, "dir=in", "action=allow",
                               "protocol=TCP", "localip=172.19.0.1", "remoteip=172.19.0.2",
                               fmt::format("localport={}", port), "profile=any", "enable=yes"});
    if (added)
        TLOG_INFO(kTarget, "SystemTCP firewall rule installed: port={} ({})", port, *added);
    else
        TLOG_WARN(kTarget, "SystemTCP firewall rule install failed for port {}: {}", port,
                  added.error().text);
}

void install_systemtcp_firewall_rule(std::uint16_t port) {
    if (auto net = installed_net())
        install_systemtcp_firewall_rule(*net, port);
    else
        TLOG_WARN(kTarget, "SystemTCP firewall rule install failed for port {}: {}", port, no_system().text);
}

}  // namespace tessel::engine::tun
