#include "foundation/node_model.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "foundation/node_list_controller.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::foundation {
namespace {

namespace json = boost::json;

NodeMap mapOf(const char* text) {
    return json::parse(text).as_object();
}

TEST(NodeMap, DetectTypeAndNames) {
    struct Case {
        const char* node;
        const char* type;
        const char* name;
    } cases[] = {
        {R"({"type":"ovra","static_pub":"ab"})", "morph", "Unknown"},
        {R"({"type":"ovra","static_pub":"ab","auth_id":3})", "ovra", "Unknown"},
        {R"({"type":"ovra","static_pub":"ab","auth_id":"x"})", "ovra", "Unknown"},
        {R"({"type":" AnyTLS ","server":"  h  "})", "anytls", "h anytls"},
        {R"({"server":"s"})", "ovra", "s ovra"},
        {R"({"type":"vless","morph_static_pub":"k","node_id":0})", "morph", "Unknown"},
        {R"({"type":"ovra_v2","name":"  HK 01 ","tag":"x"})", "ovra_v2", "HK 01"},
        {R"({"name":null,"tag":" t "})", "ovra", "t"},
        {R"({"name":"  ","tag":"t","server":"s","type":"morph"})", "morph", "s morph"},
    };
    for (const auto& c : cases) {
        auto m = mapOf(c.node);
        EXPECT_EQ(detectNodeType(m), c.type) << c.node;
        EXPECT_EQ(nodeDisplayName(m), c.name) << c.node;
    }
    std::vector<NodeMap> list{mapOf(R"({"server":" h ","type":"anytls"})")};
    normalizeNodeNames(list);
    EXPECT_EQ(list[0].at("name"), "h anytls");
    EXPECT_EQ(list[0].at("tag"), "h anytls");
}

TEST(NodeMap, ParseBoolAndJoinPath) {
    struct Case {
        const char* value;
        bool expected;
    } cases[] = {{"\"  Yes \"", true}, {"0", false},    {"2", true},      {"0.0", false},  {"\"off\"", false},
                 {"true", true},       {"\"1\"", true}, {"\"ON\"", true}, {"null", false}, {"[]", false}};
    for (const auto& c : cases) {
        auto v = json::parse(c.value);
        EXPECT_EQ(parseBool(&v), c.expected) << c.value;
    }
    EXPECT_FALSE(parseBool(nullptr));
    EXPECT_EQ(joinPath("C:\\Users\\u\\AppData\\Local\\Brenlow\\", "a.json"),
              "C:\\Users\\u\\AppData\\Local\\Brenlow\\a.json");
    EXPECT_EQ(joinPath("C:\\Users\\u\\AppData\\Local\\Brenlow", "a.json"),
              "C:\\Users\\u\\AppData\\Local\\Brenlow\\a.json");
    EXPECT_EQ(joinPath("/home/u/Brenlow", "a.json"), "/home/u/Brenlow/a.json");
    EXPECT_EQ(joinPath("/home/u/Brenlow/", "a.json"), "/home/u/Brenlow/a.json");
    EXPECT_EQ(nodeMapsOf(json::parse(R"([{"a":1},2,"x",{"b":2}])")).size(), 2u);
    EXPECT_TRUE(nodeMapsOf(json::parse(R"({"a":1})")).empty());
}

TEST(ServerNode, MemberFallbacks) {
    auto n = parseServerNode(mapOf(R"({"name":"Tokyo","type":"ovra_v2","server_port":"8443","auth_id":"12",
        "iplc_mode":"true","ovra_v2_carrier_insecure_skip_verify":true,"edge_psk":"p","ovra_v2_aead_key":"k",
        "sni":"s.example","pool_size":"x","admin_log_hosts":"a.example, b.example;c.example",
        "selector_standalone":"yes","entry_candidates":[{"server":" e1 ","port":"443","kind":"DIRECT"},
        {"host":"e2","server_port":8443,"kind":"backup","name":"n2"},{"server":"","port":1},{"server":"e3","port":0},
        {"server":"e4","port":65536},"junk"]})"));
    EXPECT_EQ(n.name, "Tokyo");
    EXPECT_EQ(n.region, "JP");
    EXPECT_EQ(n.port, 8443);
    EXPECT_EQ(n.authId, 12);
    EXPECT_FALSE(n.iplcMode);
    EXPECT_TRUE(n.carrierInsecureSkipVerify);
    EXPECT_EQ(n.psk, "p");
    EXPECT_EQ(n.aeadKey, "k");
    EXPECT_EQ(n.carrierSni, "s.example");
    EXPECT_EQ(n.poolSize, 4);
    EXPECT_EQ(n.resumeTtlSec, 20);
    EXPECT_EQ(n.udpLaneMode, "auto");
    EXPECT_EQ(n.transport, "native");
    EXPECT_TRUE(n.selectorStandalone);
    EXPECT_EQ(n.adminLogHosts, (QStringList{"a.example", "b.example", "c.example"}));
    ASSERT_EQ(n.entryCandidates.size(), 2u);
    EXPECT_EQ(n.entryCandidates[0], (NodeEntryCandidate{"direct", "e1", "e1", 443}));
    EXPECT_EQ(n.entryCandidates[1], (NodeEntryCandidate{"relay", "n2", "e2", 8443}));
    EXPECT_EQ(json::serialize(n.entryCandidates[1].toJson()),
              R"({"kind":"relay","name":"n2","server":"e2","port":8443})");

    struct PortCase {
        const char* node;
        qint64 port;
    } ports[] = {
        {R"({"type":"ovra_v2","server_port":8443.5,"port":1})", 9443},
        {R"({"type":"morph","server_port":"eight"})", 443},
        {R"({"type":"anytls","server_port":null,"port":"7443"})", 7443},
        {R"({"server_port":1.0})", 20443},
        {R"({})", 20443},
    };
    for (const auto& p : ports)
        EXPECT_EQ(parseServerNode(mapOf(p.node)).port, p.port) << p.node;

    auto any = parseServerNode(mapOf(R"({"type":"anytls","auth_id":true,"iplc_mode":true,
        "admin_log_hosts":["  h1  ",""],"entry_candidates":[{"server":"e","port":1}]})"));
    EXPECT_EQ(any.authId, 0);
    EXPECT_TRUE(any.iplcMode);
    EXPECT_EQ(any.name, "Unknown");
    EXPECT_EQ(any.adminLogHosts, QStringList{"h1"});
    EXPECT_TRUE(any.entryCandidates.empty());
}

TEST(ServerNode, RegionOfNodeName) {
    struct Case {
        const char* name;
        const char* region;
    } cases[] = {
        {"Tokyo", "JP"},          {"HK 01 IPLC", "HK"},
        {"Ovra-SG-03", "SG"},     {"Relay JP Osaka", "JP"},
        {"United Kingdom", "UK"}, {"英国 GB", "UK"},
        {"香港01", "Other"},      {"hk-01", "Other"},
        {"US West 2", "US"},      {"Backup Relay", "Other"},
        {"MorphDE", "DE"},        {"NewYork-IPLC-01", "US"},
        {"AnyTLS", "Other"},      {"", "Other"},
        {"Direct CDN KR", "KR"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(regionOfNodeName(QString::fromUtf8(c.name)), c.region) << c.name;
    EXPECT_EQ(stripProtocolPrefix("Ovra"), "Ovra");
    EXPECT_EQ(stripProtocolPrefix("AnyTLSJP"), "JP");
}

TEST(ServerNode, TypeOfParsedNode) {
    ServerNode n;
    n.type = "vless";
    n.morphStaticPub = "abc";
    EXPECT_EQ(nodeTypeOf(n), "morph");
    n.psk = "p";
    EXPECT_EQ(nodeTypeOf(n), "ovra");
    n.type = " ANYTLS ";
    EXPECT_TRUE(isAnyTlsNode(n));
    EXPECT_TRUE(isSupportedNode(n));
}

std::vector<ServerNode> nodes(
    std::initializer_list<std::tuple<const char*, const char*, NodeStatus, qint64>> list) {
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
    auto a = nodes({{"a", "s", NodeStatus::unknown, -1},
                    {"b", "s", NodeStatus::checking, 80},
                    {"c", "s", NodeStatus::checking, 0}});
    auto b = a;
    EXPECT_TRUE(sameNodeList(a, b));
    b[0].latencyMs = 120;
    EXPECT_FALSE(sameNodeList(a, b));
    auto settled = settleCheckingNodes(a);
    EXPECT_EQ(settled[1].status, NodeStatus::ok);
    EXPECT_EQ(settled[1].latencyMs, 80);
    EXPECT_EQ(settled[2].status, NodeStatus::timeout);
    EXPECT_EQ(settled[2].latencyMs, -1);
}

struct ControllerFixture {
    ManualClock clock;
    LogService log{clock, [](const QString&) {}, {}};
    QStringList calls;
    NodeListController ctl{log,
                           {[this](const QString& r) { calls << "dispose:" + r; },
                            [this](const QString& r) { calls << "save:" + r; }}};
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
    f.ctl.invalidateChecks(true);
    EXPECT_TRUE(f.ctl.state().isSwitching);  // a switch in flight keeps its busy flag
    EXPECT_EQ(f.ctl.state().nodes[1].status, NodeStatus::timeout);  // the abandoned check settles
    EXPECT_EQ(f.notified, 1);
    EXPECT_FALSE(f.ctl.lastAutoSwitchAt());
    f.ctl.setSwitchInFlight(false);
    f.ctl.invalidateChecks();
    EXPECT_FALSE(f.ctl.state().isSwitching);
    EXPECT_EQ(f.ctl.intentEpoch(), 2);
}

TEST(NodeList, LoadNodesCarriesLatencyForSameServerOnly) {
    ControllerFixture f;
    NodeListState s;
    s.nodes = nodes({{"a", "s1", NodeStatus::ok, 50}, {"b", "s2", NodeStatus::ok, 70}});
    f.ctl.setState(s);
    f.ctl.loadNodes(nodes({{"a", "s1", NodeStatus::unknown, -1}, {"b", "moved", NodeStatus::unknown, -1}}));
    const auto& got = f.ctl.state().nodes;
    EXPECT_EQ(got[0].status, NodeStatus::ok);
    EXPECT_EQ(got[0].latencyMs, 50);
    EXPECT_EQ(got[1].status, NodeStatus::unknown);
    EXPECT_EQ(got[1].latencyMs, -1);
    EXPECT_TRUE(f.calls.isEmpty());

    s = f.ctl.state();
    s.selectedRegion = "HK";
    s.autoMode = false;
    s.pendingTag = "x";
    f.ctl.setState(s);
    f.ctl.loadNodes(nodes({{"c", "s3", NodeStatus::unknown, -1}}));
    EXPECT_EQ(f.calls, (QStringList{"dispose:flat node list loaded", "save:"}));
    EXPECT_TRUE(f.ctl.state().selectedRegion.isEmpty());
    EXPECT_TRUE(f.ctl.state().autoMode);
    EXPECT_TRUE(f.ctl.state().pendingTag.isEmpty());
}

TEST(NodeList, AdoptStartedTagReportsNodeToLog) {
    ControllerFixture f;
    NodeListState s;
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
    f.ctl.adoptStartedTag("JP");
    EXPECT_EQ(f.log.diagnosticNode().host, "j.example");
    EXPECT_TRUE(f.log.diagnosticNode().hosts.isEmpty());
}

TEST(NodeList, ScopeAndConnectionTexts) {
    EXPECT_EQ(latencyScope(EngineMode::tun, RoutingMode::rule), "platform=windows|engine=tun|routing=rule");
    EXPECT_EQ(latencyScope(EngineMode::systemProxy, RoutingMode::global),
              "platform=windows|engine=proxy|routing=global");
    auto err = ConnectionState::failed("Core start failed", "spawn");
    auto next = withMessage(err, "retry");
    EXPECT_EQ(next.status, ConnectionStatus::error);
    EXPECT_EQ(next.error, "spawn");
    EXPECT_EQ(withMessage(err, "m", ConnectionStatus::connecting).status, ConnectionStatus::connecting);
}

TEST(NodeList, NodeMapsFromJson) {
    auto maps = nodeMapsFromJson(R"({"server":"s","type":"morph"})");
    ASSERT_TRUE(maps);
    ASSERT_EQ(maps->size(), 1u);
    EXPECT_EQ(maps->front().at("name"), "s morph");
    EXPECT_FALSE(nodeMapsFromJson("[{"));
    auto mixed = nodeMapsFromJson(R"([1,{"name":"a"},null])");
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->size(), 1u);
}

}  // namespace
}  // namespace brenlow::foundation
