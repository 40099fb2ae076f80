// route print and netsh interface ipv4 show interfaces, from the kernel's links and main table,
// in the Windows layout (the app's diagnostics look for the default-route row and the adapter).

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "app_forms.hpp"
#include "platform/net_config.hpp"

namespace platform {

namespace route_impl {

using boost::asio::ip::address_v4;

struct Link {
    std::string name;
    std::string mac;  // "00 15 5d 01 02 03 ", empty for links without one
    std::optional<address_v4> ipv4;
    bool up = false;
};

// getifaddrs lists an interface once per address, so entries are merged by interface index. If the
// list cannot be had, the map is empty and callers print their tables without links.
std::map<std::uint32_t, Link> links() {
    std::map<std::uint32_t, Link> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (auto* a = list; a != nullptr; a = a->ifa_next) {
        const auto index = ::if_nametoindex(a->ifa_name);
        // Index 0 means the name no longer resolves, as when the interface went away after the
        // list was taken.
        if (index == 0) continue;
        auto& link = out[index];
        link.name = a->ifa_name;
        // IFF_UP alone says only that the link is enabled; IFF_RUNNING adds that it is
        // operational, so an enabled port without a carrier counts as down.
        link.up = (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING);
        // An entry may carry no address. Its name and state are recorded by now, so the link is
        // still listed.
        if (a->ifa_addr == nullptr) continue;
        if (a->ifa_addr->sa_family == AF_INET && !link.ipv4) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            link.ipv4 = address_v4(ntohl(in->sin_addr.s_addr));
        } else if (a->ifa_addr->sa_family == AF_PACKET) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
            // Loopback reports six zero bytes and a tun device none at all; both keep an empty
            // mac, which interface_list() fills with dots.
            if (ll->sll_halen == 6 &&
                std::any_of(ll->sll_addr, ll->sll_addr + 6, [](unsigned char b) { return b; })) {
                link.mac.clear();
                for (int i = 0; i < 6; ++i)
                    link.mac += fmt::format("{:02x} ", ll->sll_addr[i]);
            }
        }
    }
    ::freeifaddrs(list);
    return out;
}

// The prefix must be 0 to 32. Zero is handled apart because shifting a 32-bit value by 32 is
// undefined. For 24 the shift is 8, which gives 255.255.255.0.
address_v4 netmask(std::uint8_t prefix) {
    return address_v4(prefix == 0 ? 0u : ~0u << (32 - prefix));
}

std::string interface_list(const std::map<std::uint32_t, Link>& ls) {
    std::string text =
        "===========================================================================\nInterface List\n";
    for (const auto& [index, link] : ls) {
        text += fmt::format("{:>3}...{}{}\n", index,
                            link.mac.empty() ? std::string(27, '.') : link.mac + "......", link.name);
    }
    return text + "===========================================================================\n";
}

// IPv6 rows from /proc/net/ipv6_route: destination, prefix, source, source prefix, next hop,
// metric, reference count, use, flags, device.
std::string ipv6_rows(const std::map<std::uint32_t, Link>& ls) {
    std::ifstream in("/proc/net/ipv6_route");
    std::string line, rows;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string dst, dst_len, src, src_len, hop, metric, refs, use, flags, dev;
        if (!(f >> dst >> dst_len >> src >> src_len >> hop >> metric >> refs >> use >> flags >> dev))
            continue;
        if (dev == "lo" && dst == std::string(32, '0')) continue;  // the unreachable placeholder
        // The kernel writes an address as 32 hex digits without colons. A colon goes in before
        // each group of four but the first, then the round trip through inet_pton and inet_ntop
        // shortens it: fe80 followed by 28 zeros becomes fe80::.
        auto hex_text = [](const std::string& h) {
            std::string out;
            for (std::size_t i = 0; i < 32; i += 4)
                out += (i ? ":" : "") + h.substr(i, 4);
            in6_addr a{};
            ::inet_pton(AF_INET6, out.c_str(), &a);
            char buf[INET6_ADDRSTRLEN];
            ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
            return std::string(buf);
        };
        const auto index = ::if_nametoindex(dev.c_str());
        // Rows are kept only for links in the map, so an interface number printed here also
        // appears in the Interface List above.
        if (index == 0 || !ls.contains(index)) continue;
        const auto gateway = hop == std::string(32, '0') ? std::string("On-link") : hex_text(hop);
        // The metric and prefix length are hexadecimal in this file: 00000400 prints as 1024, and
        // a length of 40 as /64.
        rows += fmt::format("{:>3} {:>6} {:<24} {}\n", index, std::stoul(metric, nullptr, 16),
                            hex_text(dst) + "/" + std::to_string(std::stoul(dst_len, nullptr, 16)), gateway);
    }
    return rows;
}

}  // namespace route_impl

// Reads the routes before the links and builds the whole text in memory, so a failure to open or
// read the routes returns exit code 1 with no partial table.
CommandOutput run_route_print(const FormArgs& args) {
    using namespace route_impl;
    // route print [-4] [destination]
    if (args.empty() || !same_word(args[0], "print")) return unknown_form("route", args);
    bool only_v4 = false;
    std::optional<address_v4> filter;
    for (std::size_t i = 1; i < args.size(); ++i) {
        boost::system::error_code ec;
        auto a = boost::asio::ip::make_address_v4(args[i], ec);
        // "-4" also fails to parse as an address, so a second one falls through to the unknown
        // form, as does a second destination.
        if (args[i] == "-4" && !only_v4) {
            only_v4 = true;
        } else if (!ec && !filter) {
            filter = a;
        } else {
            return unknown_form("route", args);
        }
    }
    auto net = NetConfig::open();
    if (!net) return form_output(1, {}, crlf(net.error().text + "\n"));
    auto routes = net->ipv4_routes();
    if (!routes) return form_output(1, {}, crlf(routes.error().text + "\n"));
    const auto ls = links();

    std::string text = interface_list(ls);
    text +=
        "\nIPv4 Route Table\n===========================================================================\n";
    text += "Active Routes:\nNetwork Destination        Netmask          Gateway       Interface  Metric\n";
    for (const auto& r : *routes) {
        if (filter && r.destination != *filter) continue;
        const auto link = ls.find(r.ifindex);
        // The Interface column shows the link's own IPv4 address. find() covers a route whose link
        // is not in the map, which prints On-link like a link without an address.
        const std::string local =
            link != ls.end() && link->second.ipv4 ? link->second.ipv4->to_string() : std::string("On-link");
        text += fmt::format("{:>17}{:>17}{:>17}{:>17}{:>7}\n", r.destination.to_string(),
                            netmask(r.prefix_len).to_string(), r.gateway ? r.gateway->to_string() : "On-link",
                            local, r.metric);
    }
    text +=
        "===========================================================================\nPersistent Routes:\n  "
        "None\n";
    // With -4 the IPv6 section is left out altogether; with a destination it is still printed, but
    // with None for its rows.
    if (!only_v4) {
        // An IPv4 destination matches no IPv6 row.
        const auto rows = filter ? std::string() : ipv6_rows(ls);
        text +=
            "\nIPv6 Route "
            "Table\n===========================================================================\n";
        text += "Active Routes:\n";
        text += rows.empty() ? "  None\n" : " If Metric Network Destination      Gateway\n" + rows;
        text +=
            "===========================================================================\nPersistent "
            "Routes:\n  None\n";
    }
    return form_output(0, crlf(text));
}

// Takes exactly these four words. An error text goes out in the same argument as the table would,
// unlike in run_route_print(), which passes it as a third one.
CommandOutput run_show_interfaces(const FormArgs& args) {
    using namespace route_impl;
    if (args.size() != 4 || !same_word(args[0], "interface") || !same_word(args[1], "ipv4") ||
        !same_word(args[2], "show") || !same_word(args[3], "interfaces"))
        return unknown_form("netsh", args);
    auto net = NetConfig::open();
    if (!net) return form_output(1, crlf(net.error().text + "\n"));
    // A link's metric here: the lowest metric of its routes (Linux keeps none per interface).
    std::map<std::uint32_t, std::uint32_t> metric;
    // Routes that cannot be read do not fail the command; the map stays empty and the metrics
    // print as 0.
    if (auto routes = net->ipv4_routes()) {
        for (const auto& r : *routes) {
            // emplace leaves an existing entry alone and reports it through fresh, so the minimum
            // is taken from the second route on: 600 followed by 100 gives 100.
            auto [it, fresh] = metric.emplace(r.ifindex, r.metric);
            if (!fresh) it->second = std::min(it->second, r.metric);
        }
    }
    std::string text = "\nIdx     Met         MTU          State                Name\n";
    text += "---  ----------  ----------  ------------  ---------------------------\n";
    for (const auto& [index, link] : links()) {
        // An MTU that cannot be read prints as 0, so one link that has just gone does not cost the
        // rest of the table.
        const auto mtu = net->interface_mtu(index);
        // The State column is 12 wide, exactly the length of "disconnected", so the names stay
        // aligned.
        text += fmt::format("{:>3}  {:>10}  {:>10}  {:<12}  {}\n", index,
                            metric.contains(index) ? metric[index] : 0, mtu ? *mtu : 0,
                            link.up ? "connected" : "disconnected", link.name);
    }
    return form_output(0, crlf(text + "\n"));
}

}  // namespace platform
