#include <gtest/gtest.h>

#include "helpers.hpp"
#include "platform/net_config.hpp"

namespace tessel::ovra {
namespace {

using namespace testing;
using platform::Ipv4Route;
using testing_support::NetNs;
namespace ip = boost::asio::ip;

Ipv4Route row(const char* dst, int prefix, std::optional<const char*> gw, std::uint32_t ifindex,
              std::uint32_t metric) {
    Ipv4Route r;
    r.destination = ip::make_address_v4(dst);
    r.prefix_len = static_cast<std::uint8_t>(prefix);
    if (gw) r.gateway = ip::make_address_v4(*gw);
    r.ifindex = ifindex;
    r.metric = metric;
    return r;
}

TEST(LowestMetricDefaultRoute, PicksAmongDefaultRoutesWithAnIpv4NextHop) {
    struct Case {
        const char* name;
        std::vector<Ipv4Route> rows;
        std::optional<std::uint32_t> ifindex;
    };
    const Case cases[] = {
        {"none", {row("10.0.0.0", 8, "10.0.0.1", 2, 0)}, std::nullopt},
        {"lower metric wins",
         {row("0.0.0.0", 0, "10.0.0.1", 2, 300), row("0.0.0.0", 0, "10.1.0.1", 3, 100)},
         3},
        {"first of equal metrics",
         {row("0.0.0.0", 0, "10.0.0.1", 2, 100), row("0.0.0.0", 0, "10.1.0.1", 3, 100)},
         2},
        {"on-link default does not count",
         {row("0.0.0.0", 0, std::nullopt, 9, 1), row("0.0.0.0", 0, "10.0.0.1", 2, 500)},
         2},
        {"more specific routes do not count",
         {row("0.0.0.0", 1, "10.9.0.1", 9, 0), row("128.0.0.0", 1, "10.9.0.1", 9, 0),
          row("0.0.0.0", 0, "10.0.0.1", 2, 50)},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = platform::lowest_metric_default_route(c.rows);
        ASSERT_EQ(got.has_value(), c.ifindex.has_value());
        if (got) {
            EXPECT_EQ(got->ifindex, *c.ifindex);
        }
    }
}

TEST(NetConfig, NamesAndIndexesOfInterfaces) {
    auto nc = platform::NetConfig::open();
    ASSERT_TRUE(nc) << nc.error().text;
    auto lo = nc->interface_index("lo");
    ASSERT_TRUE(lo) << lo.error().text;
    EXPECT_EQ(*lo, 1u);
    auto name = nc->interface_name(1);
    ASSERT_TRUE(name) << name.error().text;
    EXPECT_EQ(*name, "lo");

    for (auto bad : {"no-such-if", "", "a-name-longer-than-ifnamsiz"}) {
        auto missing = nc->interface_index(bad);
        ASSERT_FALSE(missing) << bad;
        EXPECT_EQ(missing.error().text, "No such device (os error 19)");
    }
    EXPECT_FALSE(nc->interface_name(0x7ffffff0u));
}

TEST(NetConfig, FindsTheLowestMetricDefaultRouteOfTheKernelTable) {
    if (!NetNs::available()) GTEST_SKIP() << "needs root and network namespaces";
    auto ns = NetNs::create("routes");
    auto peer = NetNs::create("gw");
    ns.link(peer, "ra", "10.202.1.1/24", "ga", "10.202.1.2/24");
    ns.link(peer, "rb", "10.202.2.1/24", "gb", "10.202.2.2/24");
    ns.link(peer, "rc", "10.202.3.1/24", "gc", "10.202.3.2/24");
    auto nc = inside(ns, [] { return platform::NetConfig::open().value(); });
    const auto ra = nc.interface_index("ra").value();
    const auto rb = nc.interface_index("rb").value();
    const auto rc = nc.interface_index("rc").value();
    EXPECT_EQ(nc.interface_name(rb).value(), "rb");

    auto best = nc.ipv4_default_route();
    ASSERT_TRUE(best) << best.error().text;
    EXPECT_FALSE(*best);

    ns.must({"ip", "route", "add", "default", "via", "10.202.1.2", "dev", "ra", "metric", "300"});
    ns.must({"ip", "route", "add", "default", "via", "10.202.2.2", "dev", "rb", "metric", "100"});
    // A default route without a next hop, as a tunnel adapter's would be, never counts.
    ns.must({"ip", "route", "add", "default", "dev", "rc", "metric", "5"});
    best = nc.ipv4_default_route();
    ASSERT_TRUE(best && *best);
    EXPECT_EQ((*best)->ifindex, rb);
    EXPECT_EQ((*best)->metric, 100u);
    EXPECT_EQ((*best)->gateway, ip::make_address_v4("10.202.2.2"));

    // Equal metrics: the row the table lists first.
    ns.must({"ip", "route", "append", "default", "via", "10.202.3.2", "dev", "rc", "metric", "100"});
    EXPECT_EQ(nc.ipv4_default_route().value()->ifindex, rb);

    // A route with several next hops gives a row per hop.
    ns.must({"ip", "route", "add", "default", "metric", "50", "nexthop", "via", "10.202.1.2", "dev", "ra",
             "nexthop", "via", "10.202.3.2", "dev", "rc"});
    auto rows = nc.ipv4_routes().value();
    std::vector<std::uint32_t> metric_50;
    for (const auto& r : rows)
        if (r.metric == 50) metric_50.push_back(r.ifindex);
    EXPECT_EQ(metric_50, (std::vector<std::uint32_t>{ra, rc}));
    EXPECT_EQ(nc.ipv4_default_route().value()->ifindex, ra);
    // Only the main table: the local table's host routes are not rows.
    for (const auto& r : rows)
        EXPECT_NE(r.destination, ip::make_address_v4("10.202.1.1")) << "local route listed";
}

}  // namespace
}  // namespace tessel::ovra
