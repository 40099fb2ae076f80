/*
 * Pins the health rules as tables and single checks: given the change in counters since the last
 * analysis and the last error text, which party is at fault. The node may be penalized, the TUN
 * pipeline rebuilt or the local network blamed. The helpers build deltas with dial errors and
 * little else, so each case shows the effect of the one counter or text it adds.
 */
#include "connection/stats/health_rules.hpp"

#include <gtest/gtest.h>

#include "testing/qt_gtest.hpp"

namespace brenlow::connection::health {
namespace {

// Dial errors alone, with no counter showing traffic, which is the base the other cases build on.
Deltas idle(qint64 dialErr) {
    Deltas d;
    d.dialErr = dialErr;
    return d;
}

Deltas tcpDelta() {
    Deltas d = idle(3);
    d.tcp = 1;
    return d;
}

// An empty type matches any error, and an error that names no type matches any node. Case is
// ignored, and an ovra2 prefix decides even when the text also contains "morph".
TEST(HealthRules, NodeTypeOfAnErrorDecidesWhoIsBlamed) {
    struct Case {
        const char* lastErr;
        const char* type;
        bool matches;
    };
    const Case cases[] = {
        {"anything", "", true},
        {"anytls_landing_connect_failed", "anytls", true},
        {"anytls_landing_tls_failed", "ovra_v2", false},
        {"morph dial timeout", "morph", true},
        {"morph dial timeout", "anytls", false},
        {"dial timeout", "anytls", true},
        {"ovra2 dial timeout", "morph", false},
        {"ovra2 dial timeout", "OVRA", true},
        {"ovra2_uot_establishment_failed morph", "ovra_v2", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorMatchesNodeType(c.lastErr, c.type), c.matches) << c.lastErr << " / " << c.type;
}

// The threshold depends on the text: one error is enough for a landing failure, two for a failed
// websocket handshake and three for timeouts or refusals. A connection reset does not count even
// at nine.
TEST(HealthRules, DialFailuresCountAgainstTheNodeAboveTheirThreshold) {
    struct Case {
        qint64 delta;
        const char* lastErr;
        bool counts;
    };
    const Case cases[] = {
        {1, "ANYTLS_LANDING_TLS_FAILED", true},  // protocol failures count at once
        {2, "dial timeout", false},
        {3, "dial timeout", true},
        {3, "Connection timed out", true},
        {3, "early eof", true},
        {3, "first-byte stall", true},
        {1, "ws upgrade: http error: 403", false},
        {2, "ws upgrade: http error: 403", true},
        {2, "websocket protocol error: handshake not finished", true},
        {2, "connect: Connection refused (os error 111)", false},
        {3, "connect: Connection refused (os error 111)", true},
        {3, "No connection could be made because the target machine actively refused it. (os error 10061)",
         true},
        {9, "connection reset by peer", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dialFailureCountsAgainstNode(c.delta, c.lastErr, "anytls"), c.counts) << c.lastErr << " " << c.delta;
}

// Several rows would satisfy more than one reason, so they fix which test comes first: "first-byte
// timeout" also reads as a timeout, yet gives first_byte_stall. The last two rows differ only in
// DNS activity, and that alone turns pump_idle into "recover".
TEST(HealthRules, TunStallSkipReasonsInOrder) {
    Deltas dnsOnly = idle(3);
    dnsOnly.dns = 2;
    Deltas moving = idle(3);
    moving.rx = 10;
    Deltas tcp = idle(3);
    tcp.tcp = 1;
    struct Case {
        bool tun;
        Deltas d;
        const char* lastErr;
        const char* reason;
    };
    const Case cases[] = {
        {false, idle(5), "dial timeout", "not_windows_tun"},
        {true, idle(2), "dial timeout", "dial_delta_lt_3"},
        {true, idle(3), "network is unreachable", "local_egress_failure"},
        {true, idle(3), "first-byte timeout", "first_byte_stall"},
        {true, idle(3), "tls handshake eof", "dial_path_failure"},
        {true, idle(3), "refused", "not_timeout_like"},
        {true, moving, "i/o timeout", "payload_moving"},
        {true, tcp, "i/o timeout", "tcp_forwarding"},
        {true, dnsOnly, "dial timeout", "recover"},
        {true, idle(3), "dial timeout", "pump_idle"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tunStallSkipReason(c.tun, c.d, c.lastErr), c.reason) << c.reason;
}

TEST(HealthRules, RebuildEgressStopAndPenaltyExcludeEachOther) {
    Deltas pumping = idle(3);
    // Packets entering the pump show that something asked for the network, which a rebuild needs
    // beside the dial timeouts.
    pumping.pumpIn = 5;
    EXPECT_TRUE(needsTunRebuild(true, pumping, "dial timeout"));
    EXPECT_FALSE(needsTunRebuild(false, pumping, "dial timeout"));
    EXPECT_FALSE(needsTunRebuild(true, idle(3), "dial timeout"));  // nothing asked for the network
    EXPECT_FALSE(needsTunRebuild(true, pumping, "first-byte timeout: dial timeout"));
    // A TUN rebuild is the local data plane's fault, never the node's.
    EXPECT_FALSE(shouldPenalizeForDialErrors(true, pumping, "dial timeout", "anytls"));
    EXPECT_TRUE(shouldPenalizeForDialErrors(false, pumping, "dial timeout", "anytls"));
    // One received byte clears the node of a plain timeout, but a landing failure still counts
    // against it.
    Deltas flowing = idle(3);
    flowing.rx = 1;
    EXPECT_FALSE(shouldPenalizeForDialErrors(false, flowing, "dial timeout", "anytls"));
    EXPECT_TRUE(shouldPenalizeForDialErrors(false, flowing, "anytls_landing_connect_failed", "anytls"));

    // Both the system error number and a localized message are recognized, while a single
    // forwarded TCP connection is enough to rule out a local failure.
    EXPECT_TRUE(isLocalEgressFailure(true, idle(3), "os error 10065"));
    EXPECT_TRUE(isLocalEgressFailure(true, idle(4), "无法连接的主机"));
    EXPECT_FALSE(isLocalEgressFailure(true, tcpDelta(), "no route to host"));

    // Three stalls with no bytes moving penalize an ovra_v2 node but not a morph one, and a single
    // sent byte is enough to withhold the penalty.
    Deltas stalls;
    stalls.firstByteStall = 3;
    EXPECT_TRUE(shouldPenalizeForFirstByteStall(stalls, "ovra_v2"));
    EXPECT_FALSE(shouldPenalizeForFirstByteStall(stalls, "morph"));
    stalls.tx = 1;
    EXPECT_FALSE(shouldPenalizeForFirstByteStall(stalls, "ovra"));
}

}  // namespace
}  // namespace brenlow::connection::health
