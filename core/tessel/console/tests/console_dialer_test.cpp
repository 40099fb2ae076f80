/*
 * Builds dialers through build_console_dialer with faked services and checks the exact failure
 * lines and the side effects of each mode. The fixture runs each build to completion on its own
 * runtime, keeps the successful dialers and closes them at teardown. Nothing here opens a
 * connection itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "anytls/dialer.hpp"
#include "runtime/runtime.hpp"
#include "tessel/console/console_dialer.hpp"
#include "tessel/dial/tests/build_services.hpp"

namespace tessel {
namespace {

class ConsoleDialer : public ::testing::Test {
  protected:
    ~ConsoleDialer() override {
        for (const auto& d : built)
            close_dialer(*d);
    }
    std::expected<SharedDialer, std::string> build(config::Config c) {
        auto r = rt.block_on(build_console_dialer(std::move(c), "127.0.0.1", services));
        // A failed build has no dialer to close, so only successes are kept for the destructor.
        if (r) built.push_back(*r);
        return r;
    }

    std::vector<SharedDialer> built;
    build_testing::BuildServices fake;
    DialServices& services = fake.services;
    std::atomic<int>& bypass_applies = fake.bypass_applies;
    // Declared last, so it is destroyed first, while the fake services still exist.
    runtime::Runtime rt{2};
};

TEST_F(ConsoleDialer, FailuresAreTheConsolesOwnLines) {
    auto bad_morph_key = build_testing::node("morph", "proxy");
    // Two characters, so the length is even and the digits themselves are at fault; the three of
    // "abc" below test the odd length instead.
    bad_morph_key.morph_static_pub = "zz";
    auto bad_edge_key = build_testing::node("ovra_v2", "proxy");
    bad_edge_key.ovra_v2_edge_psk = "abc";
    const struct {
        config::Config node;
        std::string line;
    } cases[] = {
        {build_testing::node("Ovra_v2", "proxy"), "unsupported node_type ovra; expected ovra_v2 / anytls / morph"},
        {bad_morph_key, "Morph: invalid static_pub hex"},
        {bad_edge_key, "Ovra v2 dialer: bad ovra_v2_edge_psk: odd number of hexadecimal digits"},
    };
    for (const auto& c : cases) {
        auto r = build(c.node);
        ASSERT_FALSE(r) << c.line;
        EXPECT_EQ(r.error(), c.line);
    }
}

TEST_F(ConsoleDialer, WarmSlotsInProxyModeAndNoBypassRouteInEitherMode) {
    auto proxy = build(build_testing::node("anytls", "proxy"));
    ASSERT_TRUE(proxy) << proxy.error();
    EXPECT_TRUE(std::get<std::shared_ptr<anytls::AnyTLSPool>>((*proxy)->variant())->keeper_started);
    auto tun = build(build_testing::node("anytls", "tun"));
    ASSERT_TRUE(tun) << tun.error();
    EXPECT_FALSE(std::get<std::shared_ptr<anytls::AnyTLSPool>>((*tun)->variant())->keeper_started);
    auto morph = build(build_testing::node("morph", "tun"));
    ASSERT_TRUE(morph) << morph.error();
    EXPECT_EQ((*morph)->code(), 1u);
    // The counter spans all three builds above, one in proxy mode and two in tun mode.
    EXPECT_EQ(bypass_applies, 0);
}

}  // namespace
}  // namespace tessel
