/*
 * Reads and changes the IPv4 routes, addresses and MTU of the machine over one rtnetlink socket.
 * Each method builds a netlink::Request, takes the mutex in Impl and runs one exchange, whose
 * callback copies what it needs out of the replies. Route replies become flat Ipv4Route rows
 * through collect_rows(), and adding or deleting a route consults those rows to tell an identical
 * route from a merely similar one. Methods returning a plain number give 0 for success, otherwise
 * an errno value or one of the k constants.
 */
#include "platform/net_config.hpp"

#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "netlink.hpp"

namespace platform {

namespace {

// Anything but exactly four bytes counts as no address, so an absent attribute can be passed
// straight in.
std::optional<boost::asio::ip::address_v4> ipv4_of(std::optional<netlink::Bytes> raw) {
    if (!raw || raw->size() != 4) return std::nullopt;
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), raw->data(), 4);
    return boost::asio::ip::address_v4(b);
}

// The IPv4 next hop of a route or of one of its hops: RTA_GATEWAY, or RTA_VIA naming IPv4.
std::optional<boost::asio::ip::address_v4> next_hop_of(const netlink::Attributes& attrs) {
    if (auto gw = ipv4_of(attrs.get(RTA_GATEWAY))) return gw;
    auto via = attrs.get(RTA_VIA);
    // RTA_VIA holds an address family followed by the address, so both must fit before either is
    // read.
    if (!via || via->size() < sizeof(rtvia) + 4) return std::nullopt;
    rtvia head;
    std::memcpy(&head, via->data(), sizeof head);
    if (head.rtvia_family != AF_INET) return std::nullopt;
    return ipv4_of(netlink::Bytes(via->data() + sizeof head, 4));
}

// The rows of one RTM_NEWROUTE message (none for routes outside the main unicast table).
void collect_rows(const nlmsghdr& msg, std::vector<Ipv4Route>& out) {
    if (msg.nlmsg_type != RTM_NEWROUTE) return;
    const auto* rt = netlink::family_header<rtmsg>(msg);
    if (!rt || rt->rtm_family != AF_INET || rt->rtm_type != RTN_UNICAST) return;
    netlink::Attributes attrs(msg, sizeof(rtmsg));
    // The header's table field is only eight bits wide; larger table ids arrive in RTA_TABLE,
    // which therefore takes precedence.
    const auto table = attrs.u32(RTA_TABLE).value_or(rt->rtm_table);
    if (table != RT_TABLE_MAIN) return;

    Ipv4Route base;
    // The kernel leaves RTA_DST out for a default route, so a missing one reads as 0.0.0.0.
    base.destination = ipv4_of(attrs.get(RTA_DST)).value_or(boost::asio::ip::address_v4::any());
    base.prefix_len = rt->rtm_dst_len;
    base.metric = attrs.u32(RTA_PRIORITY).value_or(0);

    auto hops = attrs.get(RTA_MULTIPATH);
    if (!hops) {
        base.gateway = next_hop_of(attrs);
        base.ifindex = attrs.u32(RTA_OIF).value_or(0);
        out.push_back(base);
        return;
    }
    // A multipath route yields one row per hop, all sharing destination, prefix and metric. With
    // rtnh_len 16, for example, 8 bytes are the hop header and the other 8 hold its attributes,
    // enough for one IPv4 RTA_GATEWAY.
    std::size_t pos = 0;
    while (hops->size() - pos >= sizeof(rtnexthop)) {
        rtnexthop nh;
        std::memcpy(&nh, hops->data() + pos, sizeof nh);
        // A length below the header size could not advance the walk properly, and one beyond the
        // block would read past it. Rows already pushed are kept.
        if (nh.rtnh_len < sizeof(rtnexthop) || nh.rtnh_len > hops->size() - pos) break;
        netlink::Attributes hop_attrs(
            netlink::Bytes(hops->data() + pos + RTNH_LENGTH(0), nh.rtnh_len - RTNH_LENGTH(0)));
        Ipv4Route row = base;
        row.gateway = next_hop_of(hop_attrs);
        row.ifindex = static_cast<std::uint32_t>(nh.rtnh_ifindex);
        out.push_back(row);
        pos += RTNH_ALIGN(nh.rtnh_len);
    }
}

// The next hop a row is added or matched with; 0.0.0.0 is on-link as no next hop is.
std::optional<boost::asio::ip::address_v4> next_hop(const Ipv4Route& route) {
    if (route.gateway && !route.gateway->is_unspecified()) return route.gateway;
    return std::nullopt;
}

bool same_row_but_metric(const Ipv4Route& a, const Ipv4Route& b) {
    return a.destination == b.destination && a.prefix_len == b.prefix_len && a.ifindex == b.ifindex &&
           next_hop(a) == next_hop(b);
}

// The kernel's interface indexes are positive signed ints, so larger values would turn negative in
// the casts to int.
bool valid_index(std::uint32_t ifindex) {
    return ifindex != 0 && ifindex <= static_cast<std::uint32_t>(INT32_MAX);
}

// A Windows-style result: the errno value behind an error.
std::uint32_t code_of(const tessel::IoError& e) {
    // An error without an OS code must not come out as 0, which callers read as success.
    return e.os_code != 0 ? static_cast<std::uint32_t>(e.os_code) : EIO;
}
std::uint32_t code_of(const tessel::Status& done) {
    return done ? 0 : code_of(done.error());
}

void route_attributes(netlink::Request& req, const Ipv4Route& route, bool with_metric) {
    const auto dst = route.destination.to_bytes();
    req.attr(RTA_DST, dst.data(), dst.size());
    req.attr_u32(RTA_TABLE, RT_TABLE_MAIN);
    if (auto gw = next_hop(route)) {
        const auto bytes = gw->to_bytes();
        req.attr(RTA_GATEWAY, bytes.data(), bytes.size());
    }
    // Without RTA_OIF the kernel picks the interface from the gateway.
    if (route.ifindex != 0) req.attr_u32(RTA_OIF, route.ifindex);
    if (with_metric) req.attr_u32(RTA_PRIORITY, route.metric);
}

netlink::Request new_route_request(const Ipv4Route& route, std::uint16_t flags) {
    netlink::Request req(RTM_NEWROUTE, flags);
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    rt.rtm_dst_len = route.prefix_len;
    rt.rtm_table = RT_TABLE_MAIN;
    rt.rtm_protocol = RTPROT_STATIC;
    // A gateway must itself be reachable at a narrower scope, so routes through one are universe
    // and directly attached destinations are link.
    rt.rtm_scope = next_hop(route) ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    rt.rtm_type = RTN_UNICAST;
    req.header(rt);
    route_attributes(req, route, true);
    return req;
}

}  // namespace

// Default routes without a gateway are passed over. On equal metrics the earlier row wins: with
// 600, 100, 100 the second is returned. An empty list, or one with no candidate, gives nullopt.
std::optional<Ipv4Route> lowest_metric_default_route(std::span<const Ipv4Route> routes) {
    const Ipv4Route* best = nullptr;
    for (const auto& r : routes) {
        if (r.prefix_len != 0 || !r.destination.is_unspecified() || !r.gateway) continue;
        if (!best || r.metric < best->metric) best = &r;
    }
    if (!best) return std::nullopt;
    return *best;
}

// Held by pointer because a mutex cannot be moved while NetConfig can. A moved-from NetConfig has
// no Impl and must not be used for calls.
struct NetConfig::Impl {
    explicit Impl(netlink::RouteSocket s) : socket(std::move(s)) {}
    // One exchange at a time: replies of interleaved requests would arrive mixed.
    std::mutex mu;
    netlink::RouteSocket socket;
};

NetConfig::NetConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NetConfig::NetConfig(NetConfig&&) noexcept = default;
NetConfig& NetConfig::operator=(NetConfig&&) noexcept = default;
NetConfig::~NetConfig() = default;

tessel::Result<NetConfig> NetConfig::open() {
    auto s = netlink::RouteSocket::open();
    if (!s) return tessel::fail(s.error());
    return NetConfig(std::make_unique<Impl>(std::move(*s)));
}

// Takes the mutex itself, so a caller must not already hold it: std::mutex is not recursive. The
// rows stay free of duplicates across dump retries, because exchange() hands on only the replies
// of the attempt that succeeded.
tessel::Result<std::vector<Ipv4Route>> NetConfig::ipv4_routes() {
    netlink::Request req(RTM_GETROUTE, NLM_F_DUMP);
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    req.header(rt);
    std::vector<Ipv4Route> rows;
    std::lock_guard lock(impl_->mu);
    auto done = impl_->socket.exchange(req, [&](const nlmsghdr& msg) { collect_rows(msg, rows); });
    if (!done) return tessel::fail(done.error());
    return rows;
}

tessel::Result<std::optional<Ipv4Route>> NetConfig::ipv4_default_route() {
    auto rows = ipv4_routes();
    if (!rows) return tessel::fail(rows.error());
    return lowest_metric_default_route(*rows);
}

tessel::Result<std::uint32_t> NetConfig::interface_index(std::string_view name) {
    // The kernel would cut a longer name to size and could answer for another interface.
    if (name.empty() || name.size() >= IFNAMSIZ) return tessel::fail(tessel::IoError::from_errno(ENODEV));
    netlink::Request req(RTM_GETLINK, 0);
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    req.header(ifi);
    req.attr_string(IFLA_IFNAME, name);
    req.attr_u32(IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
    std::optional<std::uint32_t> index;
    std::lock_guard lock(impl_->mu);
    auto done = impl_->socket.exchange(req, [&](const nlmsghdr& msg) {
        if (msg.nlmsg_type != RTM_NEWLINK) return;
        if (const auto* info = netlink::family_header<ifinfomsg>(msg))
            index = static_cast<std::uint32_t>(info->ifi_index);
    });
    if (!done) return tessel::fail(done.error());
    // A successful exchange that brought no link message is treated like an unknown interface.
    if (!index) return tessel::fail(tessel::IoError::from_errno(ENODEV));
    return *index;
}

tessel::Result<std::string> NetConfig::interface_name(std::uint32_t index) {
    if (index == 0 || index > static_cast<std::uint32_t>(INT32_MAX))
        return tessel::fail(tessel::IoError::from_errno(ENODEV));
    netlink::Request req(RTM_GETLINK, 0);
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = static_cast<int>(index);
    req.header(ifi);
    req.attr_u32(IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
    std::optional<std::string> name;
    std::lock_guard lock(impl_->mu);
    auto done = impl_->socket.exchange(req, [&](const nlmsghdr& msg) {
        if (msg.nlmsg_type != RTM_NEWLINK) return;
        netlink::Attributes attrs(msg, sizeof(ifinfomsg));
        name = attrs.string(IFLA_IFNAME);
    });
    if (!done) return tessel::fail(done.error());
    if (!name) return tessel::fail(tessel::IoError::from_errno(ENODEV));
    return *name;
}

std::uint32_t NetConfig::add_ipv4_address(std::uint32_t ifindex, boost::asio::ip::address_v4 address,
                                          std::uint8_t prefix_len) {
    if (!valid_index(ifindex)) return ENODEV;
    if (prefix_len > 32) return EINVAL;
    netlink::Request req(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_INET;
    ifa.ifa_prefixlen = prefix_len;
    ifa.ifa_flags = IFA_F_PERMANENT;
    ifa.ifa_scope = RT_SCOPE_UNIVERSE;
    ifa.ifa_index = ifindex;
    req.header(ifa);
    const auto bytes = address.to_bytes();
    // Local and peer address are the same on an ordinary interface; they differ only on
    // point-to-point links.
    req.attr(IFA_LOCAL, bytes.data(), bytes.size());
    req.attr(IFA_ADDRESS, bytes.data(), bytes.size());
    std::lock_guard lock(impl_->mu);
    const auto code = code_of(impl_->socket.exchange(req, [](const nlmsghdr&) {}));
    // Only this case is translated; other errors reach the caller as errno values.
    return code == EEXIST ? kObjectAlreadyExists : code;
}

tessel::Result<std::uint32_t> NetConfig::interface_mtu(std::uint32_t ifindex) {
    if (!valid_index(ifindex)) return tessel::fail(tessel::IoError::from_errno(ENODEV));
    netlink::Request req(RTM_GETLINK, 0);
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = static_cast<int>(ifindex);
    req.header(ifi);
    req.attr_u32(IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
    std::optional<std::uint32_t> mtu;
    std::lock_guard lock(impl_->mu);
    auto done = impl_->socket.exchange(req, [&](const nlmsghdr& msg) {
        if (msg.nlmsg_type != RTM_NEWLINK) return;
        mtu = netlink::Attributes(msg, sizeof(ifinfomsg)).u32(IFLA_MTU);
    });
    if (!done) return tessel::fail(done.error());
    if (!mtu) return tessel::fail(tessel::IoError::from_errno(ENODEV));
    return *mtu;
}

tessel::Status NetConfig::set_interface_mtu(std::uint32_t ifindex, std::uint32_t mtu) {
    if (!valid_index(ifindex)) return tessel::fail(tessel::IoError::from_errno(ENODEV));
    // Without NLM_F_CREATE the message can only change an existing link, never make one. The
    // acknowledgement is the whole answer, so the callback ignores replies.
    netlink::Request req(RTM_NEWLINK, 0);
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = static_cast<int>(ifindex);
    req.header(ifi);
    req.attr_u32(IFLA_MTU, mtu);
    std::lock_guard lock(impl_->mu);
    return impl_->socket.exchange(req, [](const nlmsghdr&) {});
}

std::uint32_t NetConfig::add_ipv4_route(const Ipv4Route& route) {
    if (route.prefix_len > 32) return EINVAL;
    std::uint32_t code = 0;
    {
        // The lock lives only in this block, because ipv4_route_exists() below locks the same
        // mutex.
        auto req = new_route_request(route, NLM_F_CREATE | NLM_F_EXCL);
        std::lock_guard lock(impl_->mu);
        code = code_of(impl_->socket.exchange(req, [](const nlmsghdr&) {}));
    }
    if (code != EEXIST) return code;
    // The kernel refuses a second route of the same destination and metric whatever its next hop.
    // The same row is "already exists"; another row in the way stays a failure: a route appended
    // behind it would be reported as added yet never carry a packet.
    auto exists = ipv4_route_exists(route);
    // If the lookup itself fails, the caller gets the original EEXIST rather than the lookup's
    // error.
    if (!exists) return code;
    return *exists ? kObjectAlreadyExists : code;
}

std::uint32_t NetConfig::delete_ipv4_route(const Ipv4Route& route) {
    if (route.prefix_len > 32) return EINVAL;
    // The kernel reads metric 0 and a missing next hop as "any", and could take another row.
    auto rows = ipv4_routes();
    if (!rows) return code_of(rows.error());
    // Unlike ipv4_route_exists(), the metric must match as well, so that the row deleted is the
    // one asked for.
    const bool present = std::any_of(rows->begin(), rows->end(), [&](const Ipv4Route& r) {
        return same_row_but_metric(r, route) && r.metric == route.metric;
    });
    if (!present) return kNotFound;

    netlink::Request req(RTM_DELROUTE, 0);
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    rt.rtm_dst_len = route.prefix_len;
    rt.rtm_table = RT_TABLE_MAIN;
    // RT_SCOPE_NOWHERE makes the kernel match any scope; the type and protocol left at zero
    // likewise match any.
    rt.rtm_scope = RT_SCOPE_NOWHERE;
    req.header(rt);
    route_attributes(req, route, true);
    std::lock_guard lock(impl_->mu);
    const auto code = code_of(impl_->socket.exchange(req, [](const nlmsghdr&) {}));
    // The route can vanish between the listing and this request, as the lock is released in
    // between; that counts as not found too.
    return code == ESRCH ? kNotFound : code;
}

// Ignores the metric: the same destination, prefix, interface and next hop are enough.
tessel::Result<bool> NetConfig::ipv4_route_exists(const Ipv4Route& route) {
    auto rows = ipv4_routes();
    if (!rows) return tessel::fail(rows.error());
    return std::any_of(rows->begin(), rows->end(),
                       [&](const Ipv4Route& r) { return same_row_but_metric(r, route); });
}

}  // namespace platform
