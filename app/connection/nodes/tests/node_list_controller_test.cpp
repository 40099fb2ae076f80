/*
 * Exercises the node list controller together with the free functions that parse, compare and
 * settle node lists. The tests push a whole NodeListState through setState, call one operation,
 * then read back the state, the stored preferences, the log's diagnostic node or the number of
 * notifications. Because setState can notify as well, the counter is zeroed just before the call
 * under test. The remaining tests call the helpers directly, without a controller.
 */
#include "connection/nodes/node_list_controller.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "node_ops_fixture.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::connection {

using namespace foundation;
namespace {

using namespace brenlow::connection;
namespace json = boost::json;

// Malformed text makes parse throw, so a typo in a literal fails the test instead of yielding an
// empty map.
NodeMap mapOf(const char* text) {
    return json::parse(text).as_object();
}

std::vector<ServerNode> nodes(
    std::initializer_list<std::tuple<const char*, const char*, NodeStatus, qint64>> list) {
    // Four fields are filled in; the others keep the defaults of ServerNode, so lists built here
    // differ only in what a test spells out.
    std::vector<ServerNode> out;
    for (const auto& [name, server, status, ms] : list) {
        ServerNode n;
        n.name = name;
        n.server = server;
        n.status = status;
        n.latencyMs = ms;
        out.push_back(n);
    }
    return out;
}

TEST(NodeList, SameListAndSettling) {
    // The two checking rows cover both outcomes of settling: b has an earlier 80 ms reading and
    // becomes ok with it, while c has 0, which is no reading, and becomes timeout with -1.
    auto a = nodes({{"a", "s", NodeStatus::unknown, -1},
                    {"b", "s", NodeStatus::checking, 80},
                    {"c", "s", NodeStatus::checking, 0}});
    auto b = a;
    EXPECT_TRUE(sameNodeList(a, b));
    // Name and server still match here, so the latency alone is enough to make two lists
    // different.
    b[0].latencyMs = 120;
    EXPECT_FALSE(sameNodeList(a, b));
    auto settled = settleCheckingNodes(a);
    EXPECT_EQ(settled[1].status, NodeStatus::ok);
    EXPECT_EQ(settled[1].latencyMs, 80);
    EXPECT_EQ(settled[2].status, NodeStatus::timeout);
    EXPECT_EQ(settled[2].latencyMs, -1);
}

struct ControllerFixture : fixture::NodeOps {
    // The reference hides the base member of the same name and is bound before the constructor
    // body runs, so watch already goes through it.
    NodeListController& ctl = NodeOps::ctl;
    int notified = 0;
    ControllerFixture() {
        ctl.watch([this](const NodeListState&) { ++notified; });
    }
};

TEST(NodeList, RefreshNotifiesOnlyOnChange) {
    ControllerFixture f;
    NodeListState s;
    s.nodes = nodes({{"a", "s", NodeStatus::ok, 50}});
    f.ctl.setState(s);
    f.notified = 0;
    // The single node is already settled, so the refresh has nothing to change and must stay
    // silent.
    f.ctl.refreshNodeStatuses(false);
    EXPECT_EQ(f.notified, 0);
    f.ctl.bumpCheckEpoch();
    EXPECT_EQ(f.ctl.checkEpoch(), 1);
    EXPECT_EQ(f.notified, 0);

    s.isSwitching = true;
    s.nodes = nodes({{"a", "s", NodeStatus::ok, 50}, {"b", "s", NodeStatus::checking, -1}});
    f.ctl.setState(s);
    f.ctl.setLastAutoSwitchAt(5);
    f.ctl.setSwitchInFlight(true);
    f.notified = 0;
    // Settling b and clearing the last automatic switch time are reported together, as one
    // notification.
    f.ctl.invalidateChecks(true);
    EXPECT_TRUE(f.ctl.state().isSwitching);                         // a switch in flight keeps its busy flag
    EXPECT_EQ(f.ctl.state().nodes[1].status, NodeStatus::timeout);  // the abandoned check settles
    EXPECT_EQ(f.notified, 1);
    EXPECT_FALSE(f.ctl.lastAutoSwitchAt());
    f.ctl.setSwitchInFlight(false);
    // With no switch in flight any more, the same call now clears the busy flag. It is the second
    // invalidation, which brings the intent epoch to 2; bumping the check epoch earlier did not
    // count towards it.
    f.ctl.invalidateChecks();
    EXPECT_FALSE(f.ctl.state().isSwitching);
    EXPECT_EQ(f.ctl.intentEpoch(), 2);
}

TEST(NodeList, LoadNodesCarriesLatencyForSameServerOnly) {
    ControllerFixture f;
    NodeListState s;
    s.nodes = nodes({{"a", "s1", NodeStatus::ok, 50}, {"b", "s2", NodeStatus::ok, 70}});
    f.ctl.setState(s);
    // Names alone do not identify a node: a keeps its 50 ms because its server is still s1, while
    // b now points to another server and its old 70 ms would describe the wrong machine.
    f.ctl.loadNodes(nodes({{"a", "s1", NodeStatus::unknown, -1}, {"b", "moved", NodeStatus::unknown, -1}}));
    const auto& got = f.ctl.state().nodes;
    EXPECT_EQ(got[0].status, NodeStatus::ok);
    EXPECT_EQ(got[0].latencyMs, 50);
    EXPECT_EQ(got[1].status, NodeStatus::unknown);
    EXPECT_EQ(got[1].latencyMs, -1);

    s = f.ctl.state();
    s.selectedRegion = "HK";
    s.autoMode = false;
    s.pendingTag = "x";
    f.ctl.setState(s);
    f.prefs.setString("selected_region_v1", "HK");
    // The new list holds only c, so neither the HK choice nor the pending x has a node behind it.
    // Loading must drop both, return to automatic mode and erase the stored region.
    f.ctl.loadNodes(nodes({{"c", "s3", NodeStatus::unknown, -1}}));
    EXPECT_FALSE(f.prefs.contains("selected_region_v1"));
    EXPECT_TRUE(f.ctl.state().selectedRegion.isEmpty());
    EXPECT_TRUE(f.ctl.state().autoMode);
    EXPECT_TRUE(f.ctl.state().pendingTag.isEmpty());
}

TEST(NodeList, AdoptStartedTagReportsNodeToLog) {
    ControllerFixture f;
    NodeListState s;
    // The comma-separated hosts become a list in their written order, and log1 stays in it
    // although it is also the single host.
    s.nodes = parseServerNodes({mapOf(R"({"name":"HK 01","server":"s.example","admin_log_host":"log1",
                                          "admin_log_hosts":"log2,log1"})"),
                                mapOf(R"({"name":"JP","server":"j.example"})")});
    s.pendingTag = "HK 01";
    f.ctl.setState(s);
    f.ctl.adoptStartedTag("HK 01");
    EXPECT_EQ(f.ctl.state().selectedTag, "HK 01");
    EXPECT_TRUE(f.ctl.state().pendingTag.isEmpty());
    EXPECT_EQ(f.log.diagnosticNode().host, "log1");
    EXPECT_EQ(f.log.diagnosticNode().hosts, (QStringList{"log2", "log1"}));
    // JP names no log host, so its server address is used, and the host list of the previous node
    // must not linger.
    f.ctl.adoptStartedTag("JP");
    EXPECT_EQ(f.log.diagnosticNode().host, "j.example");
    EXPECT_TRUE(f.log.diagnosticNode().hosts.isEmpty());
}

TEST(NodeList, ScopeAndConnectionTexts) {
    EXPECT_EQ(latencyScope(EngineMode::tun, RoutingMode::rule), "platform=windows|engine=tun|routing=rule");
    EXPECT_EQ(latencyScope(EngineMode::systemProxy, RoutingMode::global),
              "platform=windows|engine=proxy|routing=global");
    auto err = ConnectionState::failed("Core start failed", "spawn");
    // Without a third argument the status and error of the source state are kept; passing one
    // replaces the status.
    auto next = withMessage(err, "retry");
    EXPECT_EQ(next.status, ConnectionStatus::error);
    EXPECT_EQ(next.error, "spawn");
    EXPECT_EQ(withMessage(err, "m", ConnectionStatus::connecting).status, ConnectionStatus::connecting);
}

TEST(NodeList, NodeMapsFromJson) {
    // A lone object counts as a list of one, and its missing name is built from server and type,
    // giving "s morph".
    auto maps = nodeMapsFromJson(R"({"server":"s","type":"morph"})");
    ASSERT_TRUE(maps);
    ASSERT_EQ(maps->size(), 1u);
    EXPECT_EQ(maps->front().at("name"), "s morph");
    EXPECT_FALSE(nodeMapsFromJson("[{"));
    // Elements that are not objects are skipped, so 1 and null vanish and one map remains, whereas
    // broken JSON gives no result at all.
    auto mixed = nodeMapsFromJson(R"([1,{"name":"a"},null])");
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->size(), 1u);
}

}  // namespace
}  // namespace brenlow::connection
