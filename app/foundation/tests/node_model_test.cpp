/*
 * Checks how loosely typed JSON node records turn into names, types and ServerNode values. Literal
 * JSON goes through mapOf into the map helpers or parseServerNode, and the expected values pin
 * down which key wins and which default applies when a value has the wrong type. The last two
 * tests skip JSON and call the region and type rules on plain values.
 */
#include "foundation/node_model.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "testing/qt_gtest.hpp"

namespace brenlow::foundation {
namespace {

namespace json = boost::json;

NodeMap mapOf(const char* text) {
    return json::parse(text).as_object();
}

TEST(NodeMap, DetectTypeAndNames) {
    // The presence of a key can matter more than its value: static_pub alone turns ovra into
    // morph, but an auth_id, even the unusable "x", keeps it ovra. For names, a null name falls
    // through to tag, while a blank one skips tag and is built from server and type, as in "s
    // morph".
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
    // Works in place and writes the derived name to both keys, whether or not they existed.
    std::vector<NodeMap> list{mapOf(R"({"server":" h ","type":"anytls"})")};
    normalizeNodeNames(list);
    EXPECT_EQ(list[0].at("name"), "h anytls");
    EXPECT_EQ(list[0].at("tag"), "h anytls");
}

TEST(NodeMap, ParseBoolAndJoinPath) {
    // value is JSON source, so a string case carries its own quotes. Strings are trimmed and
    // compared without case, nonzero numbers are true, and null or an array is false.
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
    // Elements that are not objects are dropped, and an object at the root is not taken as a
    // one-element list.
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
    // Unlike selector_standalone, which accepts "yes", iplc_mode must be a real JSON boolean, so
    // the string "true" leaves it off.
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
    // Of six entries two survive: a blank server, the ports 0 and 65536, and the bare string are
    // dropped. A wrong size ends the test here, because the next lines index the list.
    ASSERT_EQ(n.entryCandidates.size(), 2u);
    EXPECT_EQ(n.entryCandidates[0], (NodeEntryCandidate{"direct", "e1", "e1", 443}));
    EXPECT_EQ(n.entryCandidates[1], (NodeEntryCandidate{"relay", "n2", "e2", 8443}));
    EXPECT_EQ(json::serialize(n.entryCandidates[1].toJson()),
              R"({"kind":"relay","name":"n2","server":"e2","port":8443})");

    // A present but unusable server_port gives the default of the type and does not try port:
    // 8443.5 on ovra_v2 yields 9443, not 1. A null server_port does fall through to port. Even 1.0
    // is refused, so the number has to be stored as an integer.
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
    // The candidate has a server and a port above zero, yet an anytls node keeps none.
    EXPECT_TRUE(any.entryCandidates.empty());
}

TEST(ServerNode, RegionOfNodeName) {
    // Region codes match in upper case, so "hk-01" gives Other, and a code may follow a protocol
    // name without a separator, as in "MorphDE".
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
    // A name that is nothing but the prefix stays whole instead of becoming empty.
    EXPECT_EQ(stripProtocolPrefix("Ovra"), "Ovra");
    EXPECT_EQ(stripProtocolPrefix("AnyTLSJP"), "JP");
}

TEST(ServerNode, TypeOfParsedNode) {
    ServerNode n;
    n.type = "vless";
    n.morphStaticPub = "abc";
    EXPECT_EQ(nodeTypeOf(n), "morph");
    // A psk outranks the morph key, so the same node moves from morph to ovra.
    n.psk = "p";
    EXPECT_EQ(nodeTypeOf(n), "ovra");
    // An explicit anytls type, trimmed and compared without case, wins over both keys still set
    // above.
    n.type = " ANYTLS ";
    EXPECT_TRUE(isAnyTlsNode(n));
    EXPECT_TRUE(isSupportedNode(n));
}

}  // namespace
}  // namespace brenlow::foundation
