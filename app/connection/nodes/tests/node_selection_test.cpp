/*
 * Pins down how a node is chosen from measured latencies, using pure functions and hand-made
 * lists. One part decides whether a candidate is enough better than the current node to justify a
 * switch; the others narrow the automatic pool, order it by latency, merge measured copies back
 * and pick the lowest. Throughout, a latency of 0 or below means there is no usable measurement,
 * and ties keep the order of the input.
 */
#include "connection/nodes/node_selection.hpp"
#include "connection/nodes/start_node.hpp"

#include <gtest/gtest.h>

#include "testing/qt_gtest.hpp"

namespace brenlow::connection {
namespace {

using namespace foundation;

TEST(NodeSelection, ShouldSwitchPerPolicy) {
    using P = SelectionPolicy;
    // The automatic policy wants both a relative and an absolute gain. With 4 against 12, 40 < 108
    // passes the relative test, but 8 ms is too little. The region policy asks for more: a 16 ms
    // gain fails and a 20 ms gain passes. An unknown or failed current node lifts these
    // thresholds.
    struct Case {
        qint64 candidate;
        const char* candidateTag;
        std::optional<qint64> current;
        const char* currentTag;
        P policy;
        bool expected;
    } cases[] = {
        {91, "b", 100, "a", P::globalAuto, false},    // 910 < 900 fails
        {89, "b", 100, "a", P::globalAuto, true},     // 890 < 900 and 11 ms
        {4, "b", 15, "a", P::globalAuto, true},       // 40 < 135, 11 ms
        {4, "b", 12, "a", P::globalAuto, false},      // only 8 ms
        {84, "b", 100, "a", P::regionLocked, false},  // 16 % but only 16 ms
        {80, "b", 100, "a", P::regionLocked, true},
        {99, "b", 100, "a", P::userInitiated, true},
        {150, "b", 100, "a", P::userInitiated, true},  // a user lock moves even to a slower node
        {50, "a", 100, "a", P::userInitiated, false},  // the same node
        {0, "b", 100, "a", P::userInitiated, false},   // no usable candidate
        {50, "", 100, "a", P::globalAuto, false},
        {500, "b", std::nullopt, "a", P::globalAuto, true},  // current unknown
        {500, "b", 0, "a", P::regionLocked, true},           // current failed
        {500, "b", 100, "", P::globalAuto, true},            // nothing selected
    };
    // The -99 only appears in the failure message, marking a current latency that was not given.
    for (const auto& c : cases)
        EXPECT_EQ(shouldSwitch(c.candidate, c.candidateTag, c.current, c.currentTag, c.policy), c.expected)
            << c.candidate << " vs " << c.current.value_or(-99) << " " << selectionPolicyName(c.policy);
}

ServerNode node(const char* name, const char* type = "ovra_v2") {
    ServerNode n;
    n.name = name;
    n.type = type;
    // The region comes from the name, so a prefix such as HK or US decides whether the pool treats
    // the node as nearby.
    n.region = regionOfNodeName(name);
    return n;
}

QStringList names(const std::vector<ServerNode>& nodes) {
    QStringList out;
    for (const auto& n : nodes)
        out << n.name;
    return out;
}

TEST(NodeSelection, GlobalAutoPoolFallsBackStepByStep) {
    EXPECT_EQ(
        names(globalAutoPool({node("US 1"), node("HK 1"), node("JP 2", "vless"), node("SG 1", "morph")})),
        (QStringList{"HK 1", "SG 1"}));  // nearby and supported, ranking order kept
    // HK 9 is nearby but its type is unsupported, so support outweighs distance once no node has
    // both.
    EXPECT_EQ(names(globalAutoPool({node("US 1"), node("HK 9", "vless"), node("DE 1", "anytls")})),
              (QStringList{"US 1", "DE 1"}));  // no nearby supported node: all supported ones
    EXPECT_EQ(names(globalAutoPool({node("US 1", "vless"), node("HK 1", "vless")})),
              (QStringList{"US 1", "HK 1"}));  // nothing supported: everything
}

TEST(NodeSelection, RankingKeepsOrderOfEqualsAndPutsUnknownLast) {
    const std::vector<ServerNode> list{node("a"), node("b"), node("c"), node("d"), node("e")};
    // Node e is absent from this map and a has -1; both count as unknown and keep their list order
    // behind the measured nodes.
    const LatencyMap first{{"a", -1}, {"b", 80}, {"c", 40}, {"d", 80}};
    // Here a gets 30 because its first value was not above 0, and moves to the front; the 0 for e
    // still leaves it last.
    const LatencyMap second{{"a", 30}, {"e", 0}};
    EXPECT_EQ(names(rankByLatency(list, {first})), (QStringList{"c", "b", "d", "a", "e"}));
    // The first map's value wins where it is above 0; later maps fill in.
    EXPECT_EQ(names(rankByLatency(list, {first, second})), (QStringList{"a", "c", "b", "d", "e"}));
    EXPECT_TRUE(rankByLatency({}, {first}).empty());
    // A very large value is still a measurement, so x ranks behind y but ahead of z, which has no
    // entry.
    EXPECT_EQ(rankTagsByLatency({"x", "y", "z"}, {{"x", 1073741824}, {"y", 20}}),
              (QStringList{"y", "x", "z"}));
}

TEST(NodeSelection, MergeAndLowest) {
    auto a = node("a"), b = node("b"), c = node("c");
    auto rb = withLatency(b, NodeStatus::ok, 20), ra = withLatency(a, NodeStatus::timeout, -1);
    auto extra = withLatency(node("x"), NodeStatus::ok, 5);
    // The order of the base list wins over the ranked order, so a precedes b although b was ranked
    // first. The copies bring their measured values along, and x, unknown to the base list, goes
    // to the end.
    const auto merged = mergeRanked({a, b, c}, {rb, extra, ra});
    EXPECT_EQ(names(merged), (QStringList{"a", "b", "x"}));  // c had no ranked copy
    EXPECT_EQ(merged[1].latencyMs, 20);
    // An empty ranking leaves the base list as it is instead of dropping every node.
    EXPECT_EQ(names(mergeRanked({a, b}, {})), (QStringList{"a", "b"}));

    auto l1 = withLatency(a, NodeStatus::ok, 50), l2 = withLatency(b, NodeStatus::ok, 50);
    auto l3 = withLatency(c, NodeStatus::timeout, -1);
    // With 50 ms on both sides the earlier entry wins, and the timed-out node is passed over
    // although its -1 is the smallest number.
    EXPECT_EQ(pickLowestLatency({l3, l1, l2})->name, "a");
    EXPECT_FALSE(pickLowestLatency({l3}));
}

}  // namespace
}  // namespace brenlow::connection
