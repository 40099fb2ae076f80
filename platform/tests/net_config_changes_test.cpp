// Address, MTU and route changes through rtnetlink, inside a fresh network namespace.

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "platform/net_config.hpp"
#include "support/netns.hpp"

namespace platform {
namespace {

using testing_support::NetNs;
namespace ip = boost::asio::ip;

// Gives each test its own namespace with two links, so the changes never touch the machine's real
// network settings.
class NetConfigChangesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in `SetUp` also keeps the test body from running, so the bodies can use `ns_`
        // without checking it.
        if (!NetNs::available()) GTEST_SKIP() << "needs root and iproute2";
        ns_.emplace(NetNs::create("netcfg"));
        // d0 leads to a gateway; d1 stands for the adapter, with on-link routes only.
        for (std::string dev : {"d0", "d1"}) {
            // A veth link comes as a pair, and an end has a carrier only while its peer is up too,
            // so both ends are brought up.
            ns_->must({"ip", "link", "add", dev, "type", "veth", "peer", "name", dev + "p"});
            for (const auto& end : {dev, dev + "p"})
                ns_->must({"ip", "link", "set", end, "up"});
        }
        ns_->must({"ip", "addr", "add", "10.9.0.1/24", "dev", "d0"});
    }
    // What the `ip` tool prints, used to check the kernel's state independently of `NetConfig`.
    std::string shown(const std::vector<std::string>& argv) { return ns_->run(argv).out; }

    // Optional because the namespace can be created only after the check for root has passed.
    std::optional<NetNs> ns_;
};

TEST_F(NetConfigChangesTest, AddressAndMtu) {
    testing_support::inside(*ns_, [&] {
        // Opened inside the callback because a netlink socket belongs to the namespace in which it
        // was created.
        auto net = NetConfig::open();
        ASSERT_TRUE(net);
        const auto d1 = *net->interface_index("d1");
        const auto address = ip::make_address_v4("172.19.0.1");
        // These calls return a code, 0 for success. Repeating the same address gives its own code,
        // while interface index 0, which no device has, gives the kernel's error number.
        EXPECT_EQ(net->add_ipv4_address(d1, address, 30), 0u);
        EXPECT_EQ(net->add_ipv4_address(d1, address, 30), NetConfig::kObjectAlreadyExists);
        EXPECT_EQ(net->add_ipv4_address(0, address, 30), static_cast<std::uint32_t>(ENODEV));
        EXPECT_NE(shown({"ip", "-4", "-o", "addr", "show", "d1"}).find("inet 172.19.0.1/30"),
                  std::string::npos);

        ASSERT_TRUE(net->set_interface_mtu(d1, 1400));
        // The new MTU is read back through the class and then through `ip`, so a mistake shared by
        // its setter and getter would still show.
        EXPECT_EQ(*net->interface_mtu(d1), 1400u);
        EXPECT_NE(shown({"ip", "-o", "link", "show", "d1"}).find("mtu 1400"), std::string::npos);
        EXPECT_FALSE(net->interface_mtu(99999));
        EXPECT_FALSE(net->set_interface_mtu(99999, 1400));
    });
}

TEST_F(NetConfigChangesTest, RoutesAddDeleteExist) {
    testing_support::inside(*ns_, [&] {
        auto net = NetConfig::open();
        ASSERT_TRUE(net);
        const auto d0 = *net->interface_index("d0");
        const auto d1 = *net->interface_index("d1");
        // A null `gw` leaves the gateway unset, which makes the route on-link.
        const auto route = [](const char* dst, std::uint8_t len, const char* gw, std::uint32_t ifindex,
                              std::uint32_t metric) {
            Ipv4Route r;
            r.destination = ip::make_address_v4(dst);
            r.prefix_len = len;
            if (gw) r.gateway = ip::make_address_v4(gw);
            r.ifindex = ifindex;
            r.metric = metric;
            return r;
        };
        enum Op { Add, Delete };
        struct Step {
            const char* what;
            Op op;
            Ipv4Route route;
            std::uint32_t want;
        };
        // The steps run in order on one table, and many rely on what earlier ones left. An
        // identical row gives `kObjectAlreadyExists`, but a row with the same destination and
        // metric on another interface gives EEXIST. Deleting needs the metric and next hop to
        // match too, so a near miss removes nothing.
        const Step steps[] = {
            {"split half on-link on the adapter", Add, route("0.0.0.0", 1, nullptr, d1, 6), 0},
            {"the same again", Add, route("0.0.0.0", 1, nullptr, d1, 6), NetConfig::kObjectAlreadyExists},
            {"0.0.0.0 as next hop is on-link too", Add, route("0.0.0.0", 1, "0.0.0.0", d1, 6),
             NetConfig::kObjectAlreadyExists},
            {"other half", Add, route("128.0.0.0", 1, nullptr, d1, 6), 0},
            {"host route via the gateway", Add, route("203.0.113.7", 32, "10.9.0.254", d0, 1), 0},
            {"the same again", Add, route("203.0.113.7", 32, "10.9.0.254", d0, 1),
             NetConfig::kObjectAlreadyExists},
            {"same destination and metric on another interface is in the way", Add,
             route("203.0.113.7", 32, nullptr, d1, 1), static_cast<std::uint32_t>(EEXIST)},
            {"with another metric it is a row of its own", Add, route("203.0.113.7", 32, nullptr, d1, 2), 0},
            {"gateway off every subnet", Add, route("198.51.100.0", 24, "192.0.2.1", d0, 1),
             static_cast<std::uint32_t>(ENETUNREACH)},
            {"wrong metric is another row", Delete, route("203.0.113.7", 32, nullptr, d1, 5),
             NetConfig::kNotFound},
            {"wrong next hop is another row", Delete, route("203.0.113.7", 32, "10.9.0.253", d0, 1),
             NetConfig::kNotFound},
            {"the adapter's row", Delete, route("203.0.113.7", 32, nullptr, d1, 2), 0},
            {"once only", Delete, route("203.0.113.7", 32, nullptr, d1, 2), NetConfig::kNotFound},
            {"never added", Delete, route("172.19.0.2", 32, nullptr, d1, 1), NetConfig::kNotFound},
        };
        for (const auto& s : steps) {
            const auto code = s.op == Add ? net->add_ipv4_route(s.route) : net->delete_ipv4_route(s.route);
            EXPECT_EQ(code, s.want) << s.what;
        }

        struct Exists {
            Ipv4Route route;
            bool want;
        };
        const Exists exists[] = {
            {route("0.0.0.0", 1, nullptr, d1, 0), true},  // the metric is no part of the row's identity
            {route("128.0.0.0", 1, nullptr, d1, 6), true},
            {route("128.0.0.0", 1, nullptr, d0, 6), false},
            {route("203.0.113.7", 32, "10.9.0.254", d0, 1), true},
            {route("203.0.113.7", 32, nullptr, d0, 1), false},
            {route("203.0.113.7", 32, nullptr, d1, 1), false},
            {route("203.0.113.0", 24, "10.9.0.254", d0, 1), false},
        };
        for (const auto& e : exists) {
            auto r = net->ipv4_route_exists(e.route);
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, e.want) << e.route.destination << "/" << int(e.route.prefix_len) << " on "
                                  << e.route.ifindex;
        }

        // The table as the kernel keeps it.
        const auto table = shown({"ip", "-4", "route", "show"});
        // An on-link route is listed with link scope and no "via" part.
        EXPECT_NE(table.find("0.0.0.0/1 dev d1 proto static scope link metric 6"), std::string::npos)
            << table;
        EXPECT_NE(table.find("128.0.0.0/1 dev d1 proto static scope link metric 6"), std::string::npos)
            << table;
        EXPECT_NE(table.find("203.0.113.7 via 10.9.0.254 dev d0 proto static metric 1"), std::string::npos)
            << table;
        auto rows = net->ipv4_routes();
        ASSERT_TRUE(rows);
        const auto half = std::find_if(rows->begin(), rows->end(), [&](const Ipv4Route& r) {
            return r.prefix_len == 1 && r.destination.is_unspecified();
        });
        // Must stop the test here, since the lines below dereference the iterator.
        ASSERT_NE(half, rows->end());
        EXPECT_EQ(half->metric, 6u);
        EXPECT_FALSE(half->gateway);
        EXPECT_EQ(half->ifindex, d1);
    });
}

}  // namespace
}  // namespace platform
