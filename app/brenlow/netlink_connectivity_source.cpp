/*
 * Reports which kinds of network carry the machine's default routes, as the kernel tells it over
 * rtnetlink. currentKinds() dumps the links and the routes afresh and maps each default route's
 * interface to a kind. A separate socket, opened with the first listener and closed with the last,
 * serves only as a signal that something changed: its messages are thrown away and the tables read
 * again. Changes arrive through a socket notifier, so the object's thread must run a Qt event
 * loop.
 */
#include "brenlow/netlink_connectivity_source.hpp"

#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace brenlow::app {

using connection::ConnectivityKind;

namespace {

// What kindOf() goes by. `kind` stays empty when the kernel reports none, as for ordinary physical
// cards.
struct NetlinkLink {
    unsigned short type = 0;
    std::string name;
    std::string kind;  // IFLA_INFO_KIND: "tun", "wireguard", "dummy", ...
};

// One dump request on a socket of its own; every message of the answer goes to `each`.
template <class Each>
bool dumpRoutingTable(unsigned short type, unsigned char family, Each each) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    struct {
        nlmsghdr header;
        rtgenmsg body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.rtgen_family = family;
    bool ok = ::send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request);
    std::vector<char> buffer(1 << 16);
    bool done = !ok;
    // An answer may span several reads, and one read may hold several messages, so only NLMSG_DONE
    // marks a complete dump. On a failure the messages already passed to `each` are not taken
    // back.
    while (!done) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            ok = false;
            break;
        }
        auto len = static_cast<unsigned int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                ok = false;
                done = true;
                break;
            }
            each(h);
        }
    }
    ::close(fd);
    return ok;
}

std::map<int, NetlinkLink> readLinks() {
    std::map<int, NetlinkLink> links;
    // A failed dump leaves the map empty or partial; currentKinds() then counts an interface it
    // cannot find as other.
    dumpRoutingTable(RTM_GETLINK, AF_UNSPEC, [&links](nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWLINK) return;
        auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
        NetlinkLink link;
        link.type = info->ifi_type;
        int len = static_cast<int>(IFLA_PAYLOAD(h));
        for (auto* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
            if (a->rta_type == IFLA_IFNAME) link.name = static_cast<const char*>(RTA_DATA(a));
            // The link info holds nested attributes, walked with a length of their own so that the
            // outer walk keeps its place.
            if (a->rta_type == IFLA_LINKINFO) {
                int inner = static_cast<int>(RTA_PAYLOAD(a));
                for (auto* b = static_cast<rtattr*>(RTA_DATA(a)); RTA_OK(b, inner); b = RTA_NEXT(b, inner))
                    if (b->rta_type == IFLA_INFO_KIND) link.kind = static_cast<const char*>(RTA_DATA(b));
            }
        }
        links[info->ifi_index] = link;
    });
    return links;
}

// The interfaces of the default routes of both families, in the main table.
std::set<int> defaultRouteInterfaces() {
    std::set<int> out;
    for (unsigned char family : {static_cast<unsigned char>(AF_INET), static_cast<unsigned char>(AF_INET6)}) {
        dumpRoutingTable(RTM_GETROUTE, family, [&out](nlmsghdr* h) {
            if (h->nlmsg_type != RTM_NEWROUTE) return;
            auto* route = static_cast<rtmsg*>(NLMSG_DATA(h));
            // A destination length of 0 is the default route; a /24 route, for example, is passed
            // over. Asking for unicast leaves out unreachable and blackhole defaults, which lead
            // nowhere.
            if (route->rtm_dst_len != 0 || route->rtm_table != RT_TABLE_MAIN ||
                route->rtm_type != RTN_UNICAST)
                return;
            int len = static_cast<int>(RTM_PAYLOAD(h));
            for (auto* a = RTM_RTA(route); RTA_OK(a, len); a = RTA_NEXT(a, len))
                if (a->rta_type == RTA_OIF) out.insert(*static_cast<const int*>(RTA_DATA(a)));
        });
    }
    return out;
}

// The order matters: Wi-Fi cards also have the Ethernet type, so names are tested before it.
// "wlp2s0" becomes wifi and "enp3s0" falls through to ethernet, while a tunnel is vpn whatever its
// name.
ConnectivityKind kindOf(const NetlinkLink& link) {
    const auto starts = [&link](const char* prefix) { return link.name.rfind(prefix, 0) == 0; };
    if (link.type == ARPHRD_LOOPBACK) return ConnectivityKind::none;
    if (link.kind == "tun" || link.kind == "wireguard" || link.type == ARPHRD_NONE)
        return ConnectivityKind::vpn;
    if (starts("wl")) return ConnectivityKind::wifi;
    if (starts("ww")) return ConnectivityKind::mobile;
    if (starts("bnep")) return ConnectivityKind::bluetooth;
    if (link.type == ARPHRD_ETHER) return ConnectivityKind::ethernet;
    return ConnectivityKind::other;
}

}  // namespace

NetlinkConnectivitySource::NetlinkConnectivitySource(QObject* parent) : QObject(parent) {}

NetlinkConnectivitySource::~NetlinkConnectivitySource() {
    close();
}

QList<ConnectivityKind> NetlinkConnectivitySource::currentKinds() {
    const auto links = readLinks();
    QList<ConnectivityKind> kinds;
    for (int index : defaultRouteInterfaces()) {
        const auto it = links.find(index);
        const ConnectivityKind k = it == links.end() ? ConnectivityKind::other : kindOf(it->second);
        if (k != ConnectivityKind::none && !kinds.contains(k)) kinds << k;
    }
    // The list is never empty, and none stands in it only alone, as the loop above leaves it out.
    if (kinds.isEmpty()) kinds << ConnectivityKind::none;
    return kinds;
}

int NetlinkConnectivitySource::subscribe(Listener listener) {
    // A failed open leaves fd_ at -1, so the next subscribe tries again; the listener is
    // registered either way.
    if (fd_ < 0) open();
    const int id = nextId_++;
    listeners_[id] = std::move(listener);
    return id;
}

void NetlinkConnectivitySource::unsubscribe(int id) {
    listeners_.erase(id);
    if (listeners_.empty()) close();
}

bool NetlinkConnectivitySource::open() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd_ < 0) return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups =
        RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close();
        return false;
    }
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { onReadable(); });
    return true;
}

void NetlinkConnectivitySource::close() {
    // The notifier goes first, as it must not watch a descriptor that is closed. A second call
    // does nothing, so the destructor may follow an earlier close.
    notifier_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void NetlinkConnectivitySource::onReadable() {
    // Only that something changed matters: the burst is drained and the tables read once.
    std::array<char, 8192> buffer;
    while (::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
    }
    const QList<ConnectivityKind> kinds = currentKinds();
    // A listener may unsubscribe while it is told.
    const auto listeners = listeners_;
    // Walking the copy keeps the iteration valid, and the lookup in the live map skips a listener
    // that an earlier one has just removed.
    for (const auto& [id, listener] : listeners)
        if (listeners_.count(id) && listener) listener(kinds);
}

}  // namespace brenlow::app

#include "moc_netlink_connectivity_source.cpp"
