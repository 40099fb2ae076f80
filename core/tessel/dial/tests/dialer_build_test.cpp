/*
 * Builds dialers from node configs against fake services and checks the error text of a build that
 * stops early, the background work that each mode starts, and how often a bypass route is asked
 * for. The fixture's build() runs the build coroutine to its end on a runtime and keeps every
 * dialer that comes out, so that teardown can close it. Counters inside the fake services show
 * which steps a build reached.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "anytls/dialer.hpp"
#include "ovra2/tcp.hpp"
#include "build_services.hpp"
#include "runtime/runtime.hpp"
#include "tessel/dial/dialer_build.hpp"

namespace tessel {
namespace {

class DialerBuild : public ::testing::Test {
  protected:
    ~DialerBuild() override {
        for (const auto& d : built)
            close_dialer(*d);
        built.clear();  // their route leases go back to the table while it is there
    }

    // Blocks until the build ends. A success is recorded in `built` as well as returned, so a test
    // may drop its result and the dialer is still closed at teardown.
    std::expected<BuiltDialer, std::string> build(config::Config c, bool hold_server_route = true) {
        auto r = rt.block_on(build_dialer(std::move(c), services, hold_server_route));
        if (r) built.push_back(r->dialer);
        return r;
    }

    // Declared before `fake` and `rt`, so member destruction would reach it last, after both are
    // gone. That is why the destructor empties it by hand.
    std::vector<SharedDialer> built;
    build_testing::BuildServices fake;
    DialServices& services = fake.services;
    std::atomic<int>& bypass_applies = fake.bypass_applies;
    std::atomic<int>& collects = fake.collects;
    runtime::Runtime rt{2};
};

TEST_F(DialerBuild, EachFailingStepHasItsOwnText) {
    const struct {
        const char* name;
        config::Config node;
        std::string error;
    } cases[] = {
        {"type in capitals", build_testing::node("Morph", "proxy"),
         "unsupported node_type ovra; expected ovra_v2 / anytls / morph"},
        {"no type", build_testing::node("", "proxy"), "unsupported node_type ovra; expected ovra_v2 / anytls / morph"},
        {"Morph key", [] {
             // The lambda is called on the spot: it takes a node and spoils one field, so the
             // expected text can only come from that field.
             auto c = build_testing::node("morph", "proxy");
             c.morph_static_pub = "zz";
             return c;
         }(),
         "Morph static_pub: invalid digit found in string"},
        {"edge key", [] {
             auto c = build_testing::node("ovra_v2", "proxy");
             c.ovra_v2_edge_psk.clear();
             return c;
         }(),
         "bad ovra_v2_edge_psk: expected 32 bytes, got 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = build(c.node);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(collects, 0) << "a bad edge key stops before the control-address collection";
}

TEST_F(DialerBuild, ProxyModeStartsWarmSlotsAndMaintenanceTunModeHoldsTheServerRoute) {
    auto anytls_proxy = build(build_testing::node("anytls", "proxy"));
    ASSERT_TRUE(anytls_proxy) << anytls_proxy.error();
    EXPECT_EQ(anytls_proxy->resolved, "127.0.0.1");
    // std::get throws if the dialer holds another kind of pool, so this line checks the kind as
    // well as the flag.
    EXPECT_TRUE(std::get<std::shared_ptr<anytls::AnyTLSPool>>(anytls_proxy->dialer->variant())->keeper_started);
    auto ovra2_proxy = build(build_testing::node("ovra_v2", "proxy"));
    ASSERT_TRUE(ovra2_proxy) << ovra2_proxy.error();
    EXPECT_TRUE(std::get<ovra2::SharedOvra2Pool>(ovra2_proxy->dialer->variant())->maintenance_started);
    EXPECT_EQ(bypass_applies, 0) << "proxy mode adds no bypass route";

    // Loopback gets no bypass route: a test-net address does, and nothing dials it in TUN mode.
    auto tun_node = build_testing::node("anytls", "TUN");
    tun_node.server = "203.0.113.1";
    auto anytls_tun = build(tun_node);
    ASSERT_TRUE(anytls_tun) << anytls_tun.error();
    EXPECT_FALSE(std::get<std::shared_ptr<anytls::AnyTLSPool>>(anytls_tun->dialer->variant())->keeper_started);
    EXPECT_EQ(bypass_applies, 1);
    auto ovra2_node = build_testing::node("ovra_v2", "");
    ovra2_node.server = "203.0.113.2";
    // With `hold_server_route` false the count must stay at the 1 left by the anytls build,
    // although this server is a test-net address too.
    auto ovra2_tun = build(ovra2_node, false);
    ASSERT_TRUE(ovra2_tun) << ovra2_tun.error();
    EXPECT_FALSE(std::get<ovra2::SharedOvra2Pool>(ovra2_tun->dialer->variant())->maintenance_started);
    EXPECT_EQ(bypass_applies, 1) << "an egress that holds its own route asks for none";
}

}  // namespace
}  // namespace tessel
