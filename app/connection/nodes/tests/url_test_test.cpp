/*
 * Exercises the URL test client, its runner and the core log tail against a scripted control API
 * and a clock moved by hand. Tests without a fixture compare request JSON and parsed reply bodies.
 * The others queue replies for a route, start a task, advance the clock where the task waits, and
 * then check the results, the log lines and the calls counted per route. Queued replies are used
 * up in order, so the order in which a test pushes them is part of its scenario.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "connection/tessel/core_log_tail.hpp"
#include "node_ops_fixture.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::connection {
namespace {

using namespace foundation;
using namespace connection::fixture;
namespace json = boost::json;

std::vector<ServerNode> parsed(const char* text) {
    return parseServerNodes(*nodeMapsFromJson(text));
}

// Only the last node has no type, and it is sent as ovra with port 20443; the anytls and ovra_v2
// nodes without a port get 9443. Boost.JSON keeps insertion order, so these text comparisons also
// fix the order in which buildUrlTestNodes adds its fields.
TEST(UrlTests, NodeObjectsAndProbeKeys) {
    const auto nodes = parsed(R"([
        {"name":"HK","type":"morph","server":"10.0.0.1","server_port":443,"node_id":7,"static_pub":"ab",
         "auth_id":3,"psk":""},
        {"name":"HK","type":"anytls","server":"10.0.0.2","password":"pw","pool_size":2},
        {"name":"HK","type":"ovra_v2","server":"10.0.0.3","edge_psk":"p","aead_key":"k","udp_port":9},
        {"name":"Old","server":"10.0.0.4","psk":"x","auth_id":1}])");
    EXPECT_EQ(probeKey(0, nodes[0]), "0|morph|7|10.0.0.1:443|HK");
    EXPECT_EQ(probeKey(1, nodes[1]), "1|anytls|0|10.0.0.2:9443|HK");
    const auto built = buildUrlTestNodes(nodes, true);
    EXPECT_EQ(
        json::serialize(built[0]),
        R"({"tag":"0|morph|7|10.0.0.1:443|HK","type":"morph","server":"10.0.0.1","server_port":443,)"
        R"("morph_static_pub":"ab","morph_api_path":"/api/v3/sync","sni":"10.0.0.1","auth_id":3,"node_id":7})");
    EXPECT_EQ(
        json::serialize(built[1]),
        R"({"tag":"1|anytls|0|10.0.0.2:9443|HK","type":"anytls","server":"10.0.0.2","server_port":9443,)"
        R"("sni":"10.0.0.2","password":"pw","pool_size":2,"node_id":0})");
    EXPECT_EQ(
        json::serialize(built[2]),
        R"({"tag":"2|ovra_v2|0|10.0.0.3:9443|HK","type":"ovra_v2","server":"10.0.0.3","server_port":9443,)"
        R"("ovra_v2_edge_psk":"p","ovra_v2_aead_key":"k","ovra_v2_transport":"native",)"
        R"("ovra_v2_carrier_sni":"10.0.0.3","ovra_v2_ws_path":"/api/sync",)"
        R"("ovra_v2_carrier_insecure_skip_verify":false,"password":"","node_id":0,"udp_port":9})");
    // Unkeyed, the tag is the plain name. The empty sni goes out as it is, without falling back to
    // the server address.
    EXPECT_EQ(json::serialize(buildUrlTestNodes({nodes[3]}, false)[0]),
              R"({"tag":"Old","type":"ovra","server":"10.0.0.4","server_port":20443,"psk":"x","aead_key":"",)"
              R"("auth_id":1,"node_id":0,"sni":""})");
}

TEST(UrlTests, ResultParsing) {
    // Fractions are cut, so 35.7 gives 35. An empty tag or a quoted ms drops that entry alone, and
    // -1 is kept as a failed node. Valid JSON that is neither object nor array gives an empty map,
    // just as unreadable text does.
    struct Case {
        const char* body;
        UrlResults expected;
    } cases[] = {
        {R"({"results":[{"tag":"x","ms":35.7},{"tag":"","ms":1},{"tag":"y","ms":"9"}]})", {{"x", 35}}},
        {R"({"a":12,"b":"x","c":-1})", {{"a", 12}, {"c", -1}}},
        {R"([{"tag":"a","ms":5},7])", {{"a", 5}}},
        {R"("text")", {}},
        {"not json", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseUrlTestResults(c.body), c.expected) << c.body;
}

struct RunnerFixture : NodeOps {
    std::vector<ServerNode> nodes = nodesOf({"a", "b", "c"});
    // The index must be the node's place in the list under test, since the position is part of the
    // key.
    QString key(int i) const { return probeKey(i, nodes[static_cast<std::size_t>(i)]); }
    QByteArray line(int i, qint64 ms) const {
        return QByteArray::fromStdString(
            json::serialize(json::object{{"tag", key(i).toStdString()}, {"ms", ms}}));
    }
    Scripted stream(std::initializer_list<std::pair<int, qint64>> results) const {
        Scripted s = reply(200, {});
        for (const auto& [i, ms] : results)
            s.lines << line(i, ms);
        return s;
    }
    // The cancel check answers false, so an empty outcome is logged as a plain failure unless the
    // core was busy or not ready.
    Task<UrlResults> test() {
        return runner.urlTestWithFallback(nodes, nullptr, [] { return false; });
    }
};

TEST(UrlTests, StreamKeepsPartialResultsAndFallsBackToBatch) {
    RunnerFixture f;
    // Two results, then no further line until the gap limit.
    Scripted stalled = f.stream({{0, 40}, {1, 55}});
    // The two lines are still delivered before this failure, which makes the outcome partial
    // instead of empty.
    stalled.result = std::unexpected(ApiFailure{ApiFailure::Kind::timedOut, "no new line", std::nullopt});
    f.api.script["/urltest/stream"].push_back(stalled);
    QStringList seen;
    auto run = f.urlClient.runUrlTestStream(f.nodes, [&](const QString& t, qint64) { seen << t; });
    ASSERT_TRUE(run.done());
    EXPECT_EQ(*run.result(), (UrlResults{{f.key(0), 40}, {f.key(1), 55}}));
    EXPECT_EQ(seen.size(), 2);
    EXPECT_EQ(
        f.lines("Tessel", "desktop urlTestStream partial timeout: no new line, keeping 2 results").size(), 1);
    EXPECT_EQ(f.api.count("/logs"), 1);  // the log tail follows a test

    // A status other than 200 or an empty stream goes to the batch route, keyed the same way.
    f.api.script["/urltest/stream"].push_back(reply(404, "no"));
    f.api.script["/urltest"].push_back(
        reply(200, QByteArray(R"({"results":[{"tag":")") + f.key(2).toUtf8() + R"(","ms":70}]})"));
    auto batch = f.urlClient.runUrlTestStream(f.nodes, nullptr);
    EXPECT_EQ(*batch.result(), (UrlResults{{f.key(2), 70}}));
    EXPECT_EQ(f.lines("Tessel", "desktop urlTestStream HTTP 404").size(), 1);

    // A busy line stops the test without a retry.
    Scripted busy = reply(200, {});
    // The object arrives wrapped in a JSON string, so the sink has to parse the line twice to see
    // the busy flag.
    busy.lines << R"("{\"busy\":true}")";
    f.api.script["/urltest/stream"].push_back(busy);
    auto skipped = f.test();
    ASSERT_TRUE(skipped.done());
    EXPECT_TRUE(skipped.result().isEmpty());
    EXPECT_EQ(f.lines("Check", "URLTest skipped: another probe is running").size(), 1);
    // One call each for the stalled, the 404 and the busy stream; a retry would have made it four.
    EXPECT_EQ(f.api.count("/urltest/stream"), 3);

    // A core that never gets ready is not tested.
    f.coreReady = false;
    // The runner holds no last good results at this point, because only checkNodes stores them, so
    // the outcome is empty and not an older map.
    auto notReady = f.test();
    EXPECT_TRUE(notReady.result().isEmpty());
    EXPECT_EQ(f.api.count("/urltest/stream"), 3);
    EXPECT_EQ(f.lines("Check", "URLTest skipped: core not ready, keeping last state").size(), 1);
}

// A timeout before the first result returns an empty map at once, without trying the batch route.
TEST(UrlTests, AStreamWithoutItsHeadFor4SecondsTimesOut) {
    RunnerFixture f;
    f.api.script["/urltest/stream"].push_back(hang());
    auto run = f.urlClient.runUrlTestStream(f.nodes, nullptr);
    f.clock.advance(3999);
    EXPECT_FALSE(run.done());
    f.clock.advance(1);
    ASSERT_TRUE(run.done());
    EXPECT_TRUE(run.result()->isEmpty());
    EXPECT_EQ(f.lines("Tessel", "desktop urlTestStream timed out").size(), 1);
}

TEST(UrlTests, EqualResultsAreTestedAgainAndMerged) {
    RunnerFixture f;
    // Two good values of 120 look suspicious; the -1 is not counted. The second run brings a down
    // to 90, its 0 for b does not replace 120, and c, absent there, keeps -1.
    f.api.script["/urltest/stream"].push_back(f.stream({{0, 120}, {1, 120}, {2, -1}}));
    f.api.script["/urltest/stream"].push_back(f.stream({{0, 90}, {1, 0}}));
    auto run = f.test();
    EXPECT_FALSE(run.done());
    f.settle(250);
    ASSERT_TRUE(run.done());
    EXPECT_EQ(run.result(), (UrlResults{{f.key(0), 90}, {f.key(1), 120}, {f.key(2), -1}}));
}

TEST(UrlTests, AllFailedUsesTheLastGoodResultFor180s) {
    RunnerFixture f;
    f.api.script["/urltest/stream"].push_back(f.stream({{0, 30}, {1, 60}}));
    auto first = f.runner.checkNodes(f.nodes, nullptr, false, [] { return false; });
    ASSERT_TRUE(first.done());
    EXPECT_EQ(first.result()[0].status, NodeStatus::ok);
    EXPECT_EQ(first.result()[2].status, NodeStatus::fail);

    f.api.handler["/urltest/stream"] = [&f](const FakeControlApi::Call&) {
        return f.stream({{0, -1}, {1, 0}});
    };
    f.settle(100000);
    const int streamsBefore = f.api.count("/urltest/stream");
    auto reused = f.test();
    f.settle(250);
    ASSERT_TRUE(reused.done());
    // After the pause and the retry the stored results are 100250 ms old, still inside the 180000
    // ms window and logged as 100s.
    EXPECT_EQ(reused.result().value(f.key(0)), 30);
    EXPECT_EQ(f.lines("Check", "URLTest all failed, using last good result (100s ago)").size(), 1);
    EXPECT_FALSE(f.lines("Check", "Link test all failed, falling back").isEmpty());
    EXPECT_EQ(f.api.count("/urltest/stream") - streamsBefore, 2);  // the try and its retry

    // When the next test ends, the stored results are 200500 ms old and no longer used, so its
    // failure is the first one logged as keeping the last state.
    f.settle(100000);
    auto empty = f.test();
    f.settle(250);
    EXPECT_TRUE(empty.result().isEmpty());
    EXPECT_EQ(f.lines("Check", "URLTest all failed, keeping last state").size(), 1);
    auto again = f.test();
    f.settle(250);
    EXPECT_EQ(f.lines("Check", "URLTest still all failed, keeping last state (0s since first error)").size(),
              1);
    // An empty outcome leaves the node list as it was.
    auto kept = f.runner.checkNodes(f.nodes, nullptr, false, [] { return false; });
    f.settle(250);
    ASSERT_TRUE(kept.done());
    // checkNodes works on a copy of the list and hands it back untouched when there is no result.
    EXPECT_EQ(kept.result()[0].status, NodeStatus::unknown);
}

// Time and level are stripped from the copied text; INFO and WARN both arrive as level 1, ERROR as
// 2. The Proxy line, the null and the empty string are left out.
TEST(UrlTests, LogTailCopiesMatchingLinesOnce) {
    NodeOps f;
    f.api.script["/logs"].push_back(reply(200, R"([
        "2025-01-01T00:00:00Z  INFO [TunEgress] ready",
        "2025-01-01T00:00:01Z  WARN [AnyTLSPool] reuse_slow 900ms",
        "2025-01-01T00:00:02Z ERROR [WinTunTCP] dial_err refused",
        "2025-01-01T00:00:03Z  INFO [Proxy] accepted",
        null, ""])"));
    auto poll = f.logTail.pollDesktopCoreLogs();
    ASSERT_TRUE(poll.done());
    QStringList copied;
    for (const auto& e : f.log.snapshot())
        if (e.tag == "CoreDiag") copied << QString::number(static_cast<int>(e.level)) + ":" + e.message;
    EXPECT_EQ(copied, (QStringList{"1:[TunEgress] ready", "1:[AnyTLSPool] reuse_slow 900ms",
                                   "2:[WinTunTCP] dial_err refused"}));
    // Without a control API base nothing is requested.
    f.api.baseValue.reset();
    const auto before = f.api.calls.size();
    f.logTail.pollDesktopCoreLogs();
    EXPECT_EQ(f.api.calls.size(), before);
}

}  // namespace
}  // namespace brenlow::connection
