// The network change watcher's source on Linux, in a namespace of its own: a link that gains a
// default route is reported with its kind, losing it reports none, and a tun device is a VPN.
#include <gtest/gtest.h>

#include <chrono>

#include "brenlow/netlink_connectivity_source.hpp"
#include "e2e_world.hpp"
#include "support/netns.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::app {
namespace {

using connection::ConnectivityKind;
using namespace std::chrono_literals;
using testing_support::NetNs;

TEST(NetlinkConnectivitySource, ReportsTheKindsOfTheLinksThatCarryADefaultRoute) {
    if (!NetNs::available()) GTEST_SKIP() << "needs root and network namespaces";
    NetNs ns = NetNs::create("conn");
    testing_support::Entered inside(ns);
    NetlinkConnectivitySource source;
    EXPECT_EQ(NetlinkConnectivitySource::currentKinds(), QList<ConnectivityKind>{ConnectivityKind::none});

    QList<QList<ConnectivityKind>> seen;
    const int id = source.subscribe([&seen](const QList<ConnectivityKind>& kinds) { seen << kinds; });
    ns.must({"ip", "link", "add", "eth7", "type", "veth", "peer", "name", "eth8"});
    ns.must({"ip", "addr", "add", "198.51.100.2/24", "dev", "eth7"});
    ns.must({"ip", "link", "set", "eth8", "up"});
    ns.must({"ip", "link", "set", "eth7", "up"});
    ns.must({"ip", "route", "add", "default", "via", "198.51.100.1", "dev", "eth7"});
    ASSERT_TRUE(e2e::spinUntil(
        [&] { return !seen.isEmpty() && seen.last() == QList<ConnectivityKind>{ConnectivityKind::ethernet}; },
        5s))
        << seen.size();

    // The default route moves to a tun device: a VPN, which the watcher does not count as news.
    ns.must({"ip", "tuntap", "add", "dev", "tun7", "mode", "tun"});
    ns.must({"ip", "addr", "add", "198.18.0.1/30", "dev", "tun7"});
    ns.must({"ip", "link", "set", "tun7", "up"});
    ns.must({"ip", "route", "del", "default"});
    ns.must({"ip", "route", "add", "default", "dev", "tun7"});
    EXPECT_TRUE(
        e2e::spinUntil([&] { return seen.last() == QList<ConnectivityKind>{ConnectivityKind::vpn}; }, 5s));

    ns.must({"ip", "route", "del", "default"});
    EXPECT_TRUE(
        e2e::spinUntil([&] { return seen.last() == QList<ConnectivityKind>{ConnectivityKind::none}; }, 5s));

    source.unsubscribe(id);
    const qsizetype before = seen.size();
    ns.must({"ip", "route", "add", "default", "via", "198.51.100.1", "dev", "eth7"});
    e2e::spinFor(300ms);
    EXPECT_EQ(seen.size(), before) << "nothing is reported after the last listener left";
}

}  // namespace
}  // namespace brenlow::app
