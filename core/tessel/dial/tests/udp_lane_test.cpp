/*
 * Checks how a node's configuration turns into a UDP lane plan, without opening a socket or
 * building a pool. Each test fills a config, passes it with a resolved address and a log tag to
 * plan_udp_lane, and inspects the returned variant. Plans that need nothing built are unwrapped by
 * a shared helper, after which the tests compare lane code, lane fields, report text and warning
 * flag.
 */
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "ovra2/client_config.hpp"
#include "tessel/dial/udp_lane.hpp"

namespace {

using tessel::UdpLane;
using tessel::UdpLanePlan;

// 64 hex digits decode to 32 bytes, so this key is 0xaa throughout and kKeyB is 0xbb; one byte is
// enough to tell which key was used.
const std::string kKeyA(64, 'a');
const std::string kKeyB(64, 'b');

tessel::config::Config ovra2(std::string lane_mode, std::uint16_t udp_port) {
    tessel::config::Config c;
    c.type = "ovra_v2";
    c.udp_lane_mode = std::move(lane_mode);
    c.udp_port = udp_port;
    c.ovra_v2_aead_key = kKeyA;
    c.password = "pw";
    c.node_id = 9;
    return c;
}

// The result points into `p`, so the plan must outlive it; callers keep a named plan or finish
// within one expression. A wrong alternative records a failure and yields the static empty value,
// because ASSERT macros cannot return from a function with a result.
const UdpLanePlan::Settled& settled(const UdpLanePlan& p) {
    static const UdpLanePlan::Settled none{};
    const auto* s = std::get_if<UdpLanePlan::Settled>(&p.plan);
    EXPECT_TRUE(s) << "plan index " << p.plan.index();
    return s ? *s : none;
}

TEST(UdpLanePlan, NativeModesGiveDatagramLanes) {
    for (const char* mode : {"raw", "stun", "native", "  STUN \t", "Native"}) {
        auto p = tessel::plan_udp_lane(ovra2(mode, 443), "203.0.113.4", "Switch");
        const auto& s = settled(p);
        // Has to stop the test on a mismatch, since std::get below would throw on another
        // alternative.
        ASSERT_EQ(s.lane.code(), 0u) << mode;
        const auto& lane = std::get<UdpLane::Ovra2Native>(s.lane.lane);
        EXPECT_EQ(lane.server.address().to_string(), "203.0.113.4");
        EXPECT_EQ(lane.server.port(), 443);
        EXPECT_EQ(lane.key[0], 0xaa);
        EXPECT_EQ(lane.client_id, tessel::ovra2::derive_client_id("pw"));
        EXPECT_EQ(lane.node_id, 9);
        EXPECT_EQ(s.message, "[Switch] Ovra v2 native UDP lane enabled");
        EXPECT_FALSE(s.warning);
    }
}

TEST(UdpLanePlan, OtherModesGiveTheStreamLane) {
    // Port 0 is harmless here because only datagram lanes check it; "rawx" shows that the mode
    // must match as a whole.
    for (const char* mode : {"", "auto", "uot", "rawx"})
        EXPECT_TRUE(std::holds_alternative<UdpLanePlan::Ovra2Stream>(
            tessel::plan_udp_lane(ovra2(mode, 0), "1.2.3.4", "T").plan))
            << mode;
}

TEST(UdpLanePlan, NativeFailuresDisableTheLaneWithoutStreamFallback) {
    auto key_from_aead = ovra2("raw", 5000);
    // Blanks trim to nothing, which brings in `aead_key`; its own surrounding spaces are trimmed
    // as well.
    key_from_aead.ovra_v2_aead_key = "  ";
    key_from_aead.aead_key = " " + kKeyB + " ";
    EXPECT_EQ(std::get<UdpLane::Ovra2Native>(
                  settled(tessel::plan_udp_lane(key_from_aead, "1.2.3.4", "T")).lane.lane)
                  .key[31],
              0xbb);

    auto no_key = ovra2("raw", 5000);
    no_key.ovra_v2_aead_key.clear();
    auto short_key = ovra2("raw", 5000);
    short_key.ovra_v2_aead_key = "abcd";

    const struct {
        tessel::config::Config config;
        const char* resolved;
        const char* reason;
    } cases[] = {
        {ovra2("stun", 0), "1.2.3.4", "udp_port is 0"},
        {no_key, "1.2.3.4", "bad ovra_v2_aead_key: expected 32 bytes, got 0"},
        {short_key, "1.2.3.4", "bad ovra_v2_aead_key: expected 32 bytes, got 2"},
        {ovra2("raw", 5000), "node.example", "bad ovra_v2 udp edge addr: invalid socket address syntax"},
        {ovra2("raw", 5000), "01.2.3.4", "bad ovra_v2 udp edge addr: invalid socket address syntax"},
    };
    for (const auto& c : cases) {
        const auto plan = tessel::plan_udp_lane(c.config, c.resolved, "Console");
        const auto& s = settled(plan);
        ASSERT_EQ(s.lane.code(), 3u) << c.reason;
        const auto& d = std::get<UdpLane::Disabled>(s.lane.lane);
        EXPECT_EQ(d.kind, "ovra_v2");
        EXPECT_EQ(d.reason, c.reason);
        EXPECT_EQ(s.message, std::string("[Console] Ovra v2 native UDP lane disabled: ") + c.reason);
        EXPECT_TRUE(s.warning);
    }
}

TEST(UdpLanePlan, ByNodeType) {
    tessel::config::Config c;
    c.type = "morph";
    c.udp_lane_mode = "raw";
    const auto morph_plan = tessel::plan_udp_lane(c, "1.2.3.4", "Switch");
    const auto& morph = settled(morph_plan);
    EXPECT_EQ(morph.lane.code(), 3u);
    EXPECT_EQ(std::get<UdpLane::Disabled>(morph.lane.lane).kind, "morph");
    EXPECT_EQ(morph.message, "[Switch] UDP proxy unsupported for Morph");

    c.type = "anytls";
    EXPECT_TRUE(
        std::holds_alternative<UdpLanePlan::AnyTlsStream>(tessel::plan_udp_lane(c, "1.2.3.4", "T").plan));

    // Types are compared exactly, so the misspelt cases miss their branches and are reported under
    // the normalized kind.
    for (const char* type : {"ovra", "", "ANYTLS", "Ovra_v2"}) {
        c.type = type;
        const auto plan = tessel::plan_udp_lane(c, "1.2.3.4", "Service");
        const auto& none = settled(plan);
        EXPECT_EQ(none.lane.code(), 4u) << type;
        EXPECT_EQ(none.message, "[Service] UDP lane disabled for node type ovra");
        EXPECT_FALSE(none.warning);
    }
}

}  // namespace
