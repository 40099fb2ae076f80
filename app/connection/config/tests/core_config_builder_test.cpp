/*
 * Checks the configuration text that CoreConfigBuilder makes from node lists, by comparing it with
 * golden JSON and by handing it to tessel's own reader. Most tests go through BuilderFixture,
 * whose lambdas stand in for the file system, so a test can decide which rule sets exist and count
 * how often an installation was tried. One test uses real files in a temporary folder instead, to
 * cover the shipped lookup and its size limits. The last test needs no builder and covers the
 * reordering of node lists by tag and routing mode.
 */
#include "connection/config/core_config_builder.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "config/config.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::connection {

using namespace foundation;
namespace {

namespace json = boost::json;

// Nothing is created under this path, because the fixture's lambdas never touch the disk. The
// goldens contain it with JSON-escaped backslashes, so a change here has to be repeated in them.
const QString kBuilderWork = "C:\\Users\\u\\AppData\\Local\\Brenlow";

// The lambdas given to the builder capture this, so a fixture must stay where it was made: those
// of a copy would still read and count in the original.
struct BuilderFixture {
    // File names that the lambdas report as usable. Emptying the list during a test makes both
    // rule sets disappear for the next build.
    QStringList usable{"geosite-cn.mrs", "geoip-cn.mrs"};
    // Counts the calls of the install lambda, which lets a test show whether a build asked for an
    // installation at all.
    int installs = 0;
    CoreConfigBuilder builder{
        RuleSetAccess{
            [this](const QString&) { ++installs; },
            [this](const QString& path, const QString& name) {
                // The path must end with the same name that is asked for, so a path built for the
                // other rule set counts as unusable.
                return usable.contains(name) && path.endsWith(name);
            },
            [](const QString& work) {
                // These folders, in this order, are what the error for absent rule sets lists as
                // searched.
                return QStringList{work, "C:\\Program Files\\Brenlow"};
            },
            [this](const QString& path) { return usable.contains(path.section('\\', -1)); },
        },
        CoreConfigSettings{}};

    // For builds that are expected to succeed. A failure is recorded and gives an empty string, so
    // the test goes on; tests that want the error call the builder directly.
    QString build(const char* nodes, const QString& tag, RoutingMode routing, EngineMode engine) {
        auto r = builder.buildCoreConfigFromJson(nodes, tag, kBuilderWork, routing, engine);
        // The streamed error() is evaluated only when the expectation fails, which matters because
        // it must not be read from an expected that holds a value.
        EXPECT_TRUE(r) << r.error();
        return r ? *r : QString();
    }
};

// What tessel makes of a built configuration: its reader refuses texts in number keys.
std::expected<tessel::config::Config, std::string> readByTessel(const QString& config) {
    return tessel::config::read_config_text(config.toStdString());
}

// Each golden is the whole output, so key order and absent keys are checked too. The inputs also
// cover conversions: server_port "9443" becomes the number 9443, " Yes " becomes true, and
// static_pub "ab" wins over morph_static_pub "cd". Without a port, morph gets 443 and the node
// without a type gets 20443. The ticket is put together from server, port and auth_id, as in
// "ovra:s.example:8443:7:0", unless the node brings its own, like "t1".
TEST(CoreConfigBuilder, GoldenPerNodeType) {
    struct Case {
        const char* name;
        const char* nodes;
        // Rule mode adds the two rule-set paths and domestic_dns to the output, and global mode
        // leaves them out. A rules value that is not a list yields no subscription_rules.
        RoutingMode routing;
        // With systemProxy the output starts with "mode":"proxy"; the tun goldens have no such
        // key.
        EngineMode engine;
        const char* golden;
    } cases[] = {
        {"ovra_v2 global tun",
         R"({"name":"HK 01","type":"ovra_v2","server":"s.example","port":8443,"auth_id":7,"edge_psk":"p",
             "aead_key":"k","sni":"c.example","ovra_v2_speed_observation":" Yes ","routing":{"rules":[]}})",
         RoutingMode::global, EngineMode::tun,
         R"({"routing_mode":"global","fakeip_state_path":"C:\\Users\\u\\AppData\\Local\\Brenlow\\fakeip-state.json",)"
         R"("type":"ovra_v2","server":"s.example","server_port":8443,"tun_mtu":1350,"iplc_mode":false,)"
         R"("udp_lane_mode":"auto","resume_ticket":"ovra:s.example:8443:7:0","resume_ttl_sec":20,)"
         R"("ovra_v2_edge_psk":"p","ovra_v2_aead_key":"k","ovra_v2_transport":"native","ovra_v2_carrier_sni":"c.example",)"
         R"("ovra_v2_ws_path":"/api/sync","ovra_v2_carrier_insecure_skip_verify":false,"ovra_v2_speed_observation":true,)"
         R"("password":"","node_id":0,"udp_port":23478})"},
        {"anytls rule proxy",
         R"({"name":"JP","type":"anytls","server":"a.example","server_port":"9443","password":"pw","udp_port":9,
             "pool_size":2,"node_id":"3","mtu":1400,"iplc_mode":true,"resume_ticket":"t1",
             "routing":{"domestic_dns":"119.29.29.29:53","rules":[{"type":"domain","value":"cn","action":"Direct"}]}})",
         RoutingMode::rule, EngineMode::systemProxy,
         R"({"mode":"proxy","routing_mode":"rule","fakeip_state_path":"C:\\Users\\u\\AppData\\Local\\Brenlow\\fakeip-state.json",)"
         R"("type":"anytls","server":"a.example","server_port":9443,"tun_mtu":1400,"iplc_mode":true,"udp_lane_mode":"auto",)"
         R"("resume_ticket":"t1","resume_ttl_sec":20,)"
         R"("geosite_srs_path":"C:\\Users\\u\\AppData\\Local\\Brenlow\\geosite-cn.mrs",)"
         R"("geoip_srs_path":"C:\\Users\\u\\AppData\\Local\\Brenlow\\geoip-cn.mrs","domestic_dns":"119.29.29.29:53",)"
         R"("subscription_rules":[{"type":"domain","value":"cn","action":"Direct"}],)"
         R"("sni":"a.example","password":"pw","anytls_pool_size":2,"node_id":3})"},
        {"morph rule tun, default resolver",
         R"({"name":"SG","type":"morph","server":"m.example","static_pub":"ab","morph_static_pub":"cd",
             "auth_id":"5","sni":"f.example","routing":{"rules":"not a list"}})",
         RoutingMode::rule, EngineMode::tun,
         R"({"routing_mode":"rule","fakeip_state_path":"C:\\Users\\u\\AppData\\Local\\Brenlow\\fakeip-state.json",)"
         R"("type":"morph","server":"m.example","server_port":443,"tun_mtu":1350,"iplc_mode":false,"udp_lane_mode":"auto",)"
         R"("resume_ticket":"ovra:m.example:443:5:0","resume_ttl_sec":20,)"
         R"("geosite_srs_path":"C:\\Users\\u\\AppData\\Local\\Brenlow\\geosite-cn.mrs",)"
         R"("geoip_srs_path":"C:\\Users\\u\\AppData\\Local\\Brenlow\\geoip-cn.mrs","domestic_dns":"223.5.5.5:53",)"
         R"("morph_static_pub":"ab","morph_api_path":"/api/v3/sync","sni":"f.example","morph_sni_root":"",)"
         R"("auth_id":5,"node_id":0})"},
        {"legacy ovra global",
         R"({"tag":"Old","server":"o.example","psk":"x","auth_id":1,"udp_lane_mode":"off"})", RoutingMode::global, EngineMode::tun,
         R"({"routing_mode":"global","fakeip_state_path":"C:\\Users\\u\\AppData\\Local\\Brenlow\\fakeip-state.json",)"
         R"("type":"ovra","server":"o.example","server_port":20443,"tun_mtu":1350,"iplc_mode":false,"udp_lane_mode":"off",)"
         R"("resume_ticket":"ovra:o.example:20443:1:0","resume_ttl_sec":20,"psk":"x","aead_key":"","auth_id":1,)"
         R"("node_id":0,"sni":"www.example.com","udp_port":23478})"},
    };
    for (const auto& c : cases) {
        BuilderFixture f;
        auto first = json::parse(c.nodes).as_object();
        // The last case has only a tag, so the lookup falls back from name to tag to ask for the
        // node that the case holds.
        QString tag = QString::fromStdString(
            std::string((first.contains("name") ? first.at("name") : first.at("tag")).as_string()));
        const QString built = f.build(c.nodes, tag, c.routing, c.engine);
        // A plain string comparison: the same members in another order would fail.
        EXPECT_EQ(built, c.golden) << c.name;
        auto read = readByTessel(built);
        EXPECT_TRUE(read) << c.name << ": " << read.error();
    }
}

// Blanks around a node's own name are ignored, but the asked tag is compared as given. "B"
// therefore finds the node named " B ", while " B " matches nothing and the first node is used, as
// for any unknown tag.
TEST(CoreConfigBuilder, ChoosesNodeByExactTag) {
    BuilderFixture f;
    const char* nodes = R"([{"name":"A","server":"a"},{"name":" B ","server":"b"}])";
    EXPECT_TRUE(f.build(nodes, "B", RoutingMode::global, EngineMode::tun).contains(R"("server":"b")"));
    EXPECT_TRUE(f.build(nodes, " B ", RoutingMode::global, EngineMode::tun).contains(R"("server":"a")"));
    EXPECT_TRUE(f.build(nodes, "missing", RoutingMode::global, EngineMode::tun).contains(R"("server":"a")"));
    // The caller's maps are not changed.
    std::vector<NodeMap> maps{json::parse(R"({"name":" B ","server":"b"})").as_object()};
    ASSERT_TRUE(f.builder.buildCoreConfig(maps, "B", kBuilderWork, RoutingMode::global, EngineMode::tun));
    // The blanks would be gone if trimming for the comparison were written back into the map.
    EXPECT_EQ(maps[0].at("name"), " B ");
}

TEST(CoreConfigBuilder, WorkFolderWithOrWithoutTrailingSeparator) {
    BuilderFixture f;
    const char* nodes = R"({"name":"A","server":"a"})";
    // One trailing backslash must neither be doubled nor change the result compared below.
    auto a = f.builder.buildCoreConfigFromJson(nodes, "A", kBuilderWork + "\\", RoutingMode::global, EngineMode::tun);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, f.build(nodes, "A", RoutingMode::global, EngineMode::tun));
    auto posix = f.builder.buildCoreConfigFromJson(nodes, "A", "/home/u/.local/Brenlow", RoutingMode::global, EngineMode::tun);
    ASSERT_TRUE(posix);
    // A folder written with slashes gets a slash before the file name, not a backslash.
    EXPECT_TRUE(posix->contains(R"("fakeip_state_path":"/home/u/.local/Brenlow/fakeip-state.json")"));
}

TEST(CoreConfigBuilder, Failures) {
    BuilderFixture f;
    auto none = f.builder.buildCoreConfigFromJson("[]", "", kBuilderWork, RoutingMode::global, EngineMode::tun);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No nodes available");
    EXPECT_FALSE(f.builder.buildCoreConfigForFirstNode({}, kBuilderWork, RoutingMode::global, EngineMode::tun));
    // Truncated JSON has to come back as an error value; an exception leaving the call would fail
    // the test.
    EXPECT_FALSE(f.builder.buildCoreConfigFromJson("[{", "", kBuilderWork, RoutingMode::global, EngineMode::tun));

    // From here on both rule sets count as absent, so a rule-mode build cannot succeed.
    f.usable = {};
    auto missing =
        f.builder.buildCoreConfigFromJson(R"({"name":"A","server":"a"})", "A", kBuilderWork, RoutingMode::rule, EngineMode::tun);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "rule mode requires bundled geosite-cn.mrs, geoip-cn.mrs; searched: " +
                                   kBuilderWork + ", C:\\Program Files\\Brenlow");
    // One rule-mode build asks for one installation, not one per absent file, and the failed
    // builds above asked for none.
    EXPECT_EQ(f.installs, 1);
    // Global mode never looks at the rule sets.
    EXPECT_TRUE(f.builder.buildCoreConfigFromJson(R"({"name":"A","server":"a"})", "A", kBuilderWork, RoutingMode::global,
                                                  EngineMode::tun));
    EXPECT_EQ(f.installs, 1);
}

// Returns void because ASSERT_TRUE needs that; a failed open ends this helper but not the calling
// test. The folder is created on the way, as QTemporaryDir makes only the root.
void writeBytes(const QString& path, qsizetype size) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(size, 'r'));
}

// Fixes the size limits with real files: geosite is refused at 102399 bytes and accepted at
// 102400, and geoip is accepted at 10240. The same builder serves both builds, so an earlier
// failure must not be remembered.
TEST(CoreConfigBuilder, RuleModeUsesTheShippedRuleSetFiles) {
    QTemporaryDir dir;
    const QString work = dir.filePath("work");
    const QString install = dir.filePath("install");
    const QString cwd = dir.filePath("cwd");
    CoreConfigBuilder builder{RuleSetAccess::shipped({install, cwd}), CoreConfigSettings{}};
    const char* node = R"({"name":"A","server":"a"})";

    // A shipped geosite one byte short of a real rule set is not usable.
    writeBytes(install + "/geosite-cn.mrs", 102399);
    writeBytes(install + "/geoip-cn.mrs", 10240);
    auto missing = builder.buildCoreConfigFromJson(node, "A", work, RoutingMode::rule, EngineMode::tun);
    ASSERT_FALSE(missing);
    // Only geosite is named, since geoip was large enough. The work folder comes first in the
    // list, then the install folder, the current folder and two folders below it.
    EXPECT_EQ(missing.error(), "rule mode requires bundled geosite-cn.mrs; searched: " + work + ", " +
                                   install + ", " + cwd + ", " + cwd + "/installer, " + cwd +
                                   "/ovra_client/installer");
    // A usable file is copied to the work folder even when the build as a whole fails.
    EXPECT_TRUE(QFile::exists(work + "/geoip-cn.mrs"));

    writeBytes(install + "/geosite-cn.mrs", 102400);
    auto built = builder.buildCoreConfigFromJson(node, "A", work, RoutingMode::rule, EngineMode::tun);
    ASSERT_TRUE(built) << built.error();
    const auto config = json::parse(built->toStdString()).as_object();
    // The configuration must point at the copies in the work folder, not at the install folder.
    EXPECT_EQ(config.at("geosite_srs_path").as_string(), (work + "/geosite-cn.mrs").toStdString());
    EXPECT_EQ(config.at("geoip_srs_path").as_string(), (work + "/geoip-cn.mrs").toStdString());
    EXPECT_EQ(QFileInfo(work + "/geosite-cn.mrs").size(), 102400);
}

// Numbers may arrive as text, with blanks around them or as 8443.0, and leave as plain integers.
// Values such as 70000 for a port, "84x", -1 or 1.5 are refused, and the error uses the output's
// key, so pool_size is reported as anytls_pool_size. A null counts as absent: mtu null gives 1350.
// The auth_id 4294967295 is the largest unsigned 32-bit value and still passes.
TEST(CoreConfigBuilder, MembersAreWrittenAsTesselReadsThem) {
    struct Case {
        const char* node;
        const char* expect;  // a member of the output, or an error fragment
        // Decides where expect is searched: in the configuration when true, in the error text when
        // false.
        bool ok;
    } cases[] = {
        {R"({"name":"A","type":"ovra_v2","server":"a","server_port":"8443"})", R"("server_port":8443)", true},
        {R"({"name":"A","type":"ovra_v2","server":"a","server_port":8443.0})", R"("server_port":8443)", true},
        {R"({"name":"A","type":"ovra_v2","server":"a","udp_port":" 5000 "})", R"("udp_port":5000)", true},
        {R"({"name":"A","type":"morph","server":"a","auth_id":4294967295})", R"("auth_id":4294967295)", true},
        {R"({"name":"A","type":"ovra_v2","server":"a","server_port":70000})",
         "invalid server_port of node A: 70000", false},
        {R"({"name":"A","type":"ovra_v2","server":"a","server_port":"84x"})",
         "invalid server_port of node A: 84x", false},
        {R"({"name":"A","type":"morph","server":"a","auth_id":-1})", "invalid auth_id of node A: -1", false},
        {R"({"name":"A","type":"anytls","server":"a","pool_size":1.5})",
         "invalid anytls_pool_size of node A: 1.5", false},
        {R"({"name":"A","type":"anytls","server":"a","mtu":null})", R"("tun_mtu":1350)", true},
        {R"({"name":"A","type":"anytls"})", R"("server":"","server_port":9443)", true},
        {R"({"name":"A","type":"ovra_v2","server":null})", R"("server":"","server_port":9443)", true},
    };
    for (const auto& c : cases) {
        BuilderFixture f;
        auto r = f.builder.buildCoreConfigFromJson(c.node, "A", kBuilderWork, RoutingMode::global, EngineMode::tun);
        // ASSERT rather than EXPECT, because the next line reads the value or the error according
        // to c.ok and would otherwise read the wrong one.
        ASSERT_EQ(r.has_value(), c.ok) << c.node;
        EXPECT_TRUE((c.ok ? *r : r.error()).contains(c.expect)) << c.node;
        if (c.ok) {
            auto read = readByTessel(*r);
            EXPECT_TRUE(read) << c.node << ": " << read.error();
        }
    }
    BuilderFixture f;
    auto any = f.build(R"({"name":"A","type":"anytls","server":"a","udp_port":9})", "A", RoutingMode::global, EngineMode::tun);
    // A substring search over the whole text, so the key may not appear anywhere for an anytls
    // node, although the input had udp_port 9.
    EXPECT_FALSE(any.contains("udp_port"));
}

// The node with the asked tag moves to the front and the others keep their order. Here blanks
// around the asked tag are ignored, unlike in the builder's lookup.
TEST(CoreConfigBuilder, RoutingAwareNodeList) {
    std::vector<NodeMap> raw;
    for (const char* n :
         {R"({"name":"A","routing":{"rules":[]}})", R"({"tag":"B","routing":{}})", R"({"name":"C"})"})
        raw.push_back(json::parse(n).as_object());
    // Global mode also drops the routing member of each node, so A and B come out with their names
    // alone.
    EXPECT_EQ(routingAwareNodeListJson(raw, " B ", RoutingMode::global), R"([{"tag":"B"},{"name":"A"},{"name":"C"}])");
    EXPECT_EQ(routingAwareNodeListJson(raw, "A", RoutingMode::rule),
              R"([{"name":"A","routing":{"rules":[]}},{"tag":"B","routing":{}},{"name":"C"}])");
    // An unknown tag and an empty one both leave the order as it is.
    EXPECT_EQ(routingAwareNodeListJson(raw, "Z", RoutingMode::rule), routingAwareNodeListJson(raw, "", RoutingMode::rule));
    EXPECT_TRUE(raw[0].contains("routing"));
}

}  // namespace
}  // namespace brenlow::connection
