/*
 * Checks how the core API client counts failed statistics reads, when it asks for a reconnect and
 * what it takes for a ready core. Most tests use a scripted control API and a clock moved by hand:
 * replies come at once, the last scripted reply goes on answering, and time passes only through
 * advance. The last test sends real requests to a loopback listener to see the base, token and
 * body as they arrive.
 */
#include "connection/tessel/core_api_client.hpp"

#include <QByteArray>
#include <QCoreApplication>
#include <QList>

#include <gtest/gtest.h>

#include <optional>

#include <boost/json/parse.hpp>

#include "connection/tessel/core_switch_calls.hpp"
#include "connection/modes/routing_profile_client.hpp"
#include "log_lines.hpp"
#include "loopback_listener.hpp"
#include "scripted_control_api.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::connection {
namespace {

using corekit::ScriptedControlApi;

// The order of the members matters: the log needs the clock, the scripted API needs the base, and
// the client needs all of these. The reset in the constructor hands the client the callback that
// counts reconnects.
struct ApiFixture {
    foundation::ManualClock clock;
    corekit::TestLog log{clock};
    ControlApiBase base;
    ScriptedControlApi http{base};
    CoreApiClient api{http, clock, log.log};
    int reconnects = 0;

    ApiFixture() {
        base.set(QStringLiteral("http://127.0.0.1:4100"), QStringLiteral("tok"));
        api.reset([this] { ++reconnects; });
    }
    // One statistics read; true when it gave an object.
    bool read() {
        // A scripted reply that is not held comes at once, so the task must be done here without
        // an event loop or a clock step.
        auto t = api.getStats();
        EXPECT_TRUE(t.done());
        return t.result().has_value();
    }
};

// The first success makes the core a live one. The two failures after it are wiped out by the
// second success, so the next two bring the count to 2 and not to 4, and no reconnect is asked for
// yet.
TEST(CoreApiClient, ReconnectFiresOnceAtTheThirdFailureInARowOfALiveCore) {
    ApiFixture f;
    f.http.replies = {ScriptedControlApi::ok(R"({"running":true})")};
    EXPECT_TRUE(f.read());
    f.http.replies = {ScriptedControlApi::status(500)};
    f.read();
    f.read();
    f.http.replies = {ScriptedControlApi::ok(R"({"running":true})")};
    f.read();
    f.http.replies = {ScriptedControlApi::failure("TimeoutException: no complete response within 3000 ms")};
    f.read();
    f.read();
    EXPECT_EQ(f.reconnects, 0);
    f.read();  // the fifth failure overall, the third in a row
    EXPECT_EQ(f.reconnects, 1);
    // Ten more failures take the count from 3 to 13, passing the tenth, which has its own log
    // line.
    for (int i = 0; i < 10; ++i)
        f.read();
    EXPECT_EQ(f.reconnects, 1) << "once per run of failures";
    EXPECT_TRUE(f.log.has(
        "desktop core abnormal disconnect: consecutive stats failures=3 (exception: TimeoutException"));
    EXPECT_TRUE(f.log.has("consecutive stats failures=10 "));
    ASSERT_FALSE(f.http.requests.empty());
    EXPECT_EQ(f.http.requests.front().path, "/stats");
}

TEST(CoreApiClient, ACoreNeverLiveIsNotReconnectedAndWarnsEveryTenth) {
    ApiFixture f;
    f.http.replies = {ScriptedControlApi::status(503)};
    for (int i = 0; i < 10; ++i)
        f.read();
    EXPECT_EQ(f.reconnects, 0);
    EXPECT_EQ(f.log.count("desktop stats not live yet: failures=10 (HTTP 503)"), 1);
    // The shorter text would also match a warning for failures 1 to 9, so a total of 1 shows that
    // the tenth alone warned.
    EXPECT_EQ(f.log.count("not live yet"), 1);
}

TEST(CoreApiClient, SwitchesHideFailuresForAWhile) {
    ApiFixture f;
    f.http.replies = {ScriptedControlApi::ok(R"({"running":true})")};
    f.read();
    f.http.replies = {ScriptedControlApi::status(500)};
    f.api.suppressStatsFailureWatch();
    for (int i = 0; i < 5; ++i)
        f.read();
    // From here the 15 s of grace run. The failure at 14,999 ms leaves the count at 0, as did the
    // five before the settle call; the one at exactly 15,000 ms is counted.
    f.api.settleStatsFailureWatch();
    f.clock.advance(14'999);
    f.read();
    EXPECT_EQ(f.api.failureCount(), 0);
    f.clock.advance(1);
    f.read();
    EXPECT_EQ(f.api.failureCount(), 1);

    // A busy service's session lock is forgiven up to 30 s after the switch; its data still count.
    f.api.reset([] {});
    f.api.beginSwitch();
    f.api.endSwitch();
    f.http.replies = {
        ScriptedControlApi::ok(R"({"running":true,"statsBusy":true,"serviceBusy":"session_lock","rx":5})")};
    // Past the 15 s that cover ordinary failures, so the count stays at 0 through the longer
    // session_lock allowance alone. Ten seconds later, at exactly 30 s, the same reply counts as a
    // failure.
    f.clock.advance(20'000);
    auto t = f.api.getStats();
    ASSERT_TRUE(t.result().has_value());
    EXPECT_EQ(f.api.failureCount(), 0);
    EXPECT_TRUE(f.log.has("desktop session_lock suppressed after switch: service busy: session_lock"));
    f.clock.advance(10'000);
    f.read();
    EXPECT_EQ(f.api.failureCount(), 1);
}

// A read without a base counts as a failure like one that was sent and failed, though no request
// reaches the control API.
TEST(CoreApiClient, WithoutABaseNothingIsSent) {
    ApiFixture f;
    f.base.unset();
    EXPECT_FALSE(f.read());
    EXPECT_TRUE(f.http.requests.empty());
    EXPECT_EQ(f.api.failureCount(), 1);
}

// Running must be true or the number 1; the text "1" is not enough. A false ready overrules
// running but not coreReady, and a busy statistics reply is not ready even with running true.
TEST(CoreApiClient, Readiness) {
    namespace json = boost::json;
    auto obj = [](const char* text) { return std::optional(json::parse(text).as_object()); };
    EXPECT_FALSE(CoreApiClient::isCoreReady(std::nullopt));
    EXPECT_TRUE(CoreApiClient::isCoreReady(obj(R"({"running":true})")));
    EXPECT_TRUE(CoreApiClient::isCoreReady(obj(R"({"running":1})")));
    EXPECT_FALSE(CoreApiClient::isCoreReady(obj(R"({"running":"1"})")));
    EXPECT_FALSE(CoreApiClient::isCoreReady(obj(R"({"running":true,"ready":false})")));
    EXPECT_TRUE(CoreApiClient::isCoreReady(obj(R"({"coreReady":true,"ready":false})")));
    EXPECT_FALSE(CoreApiClient::isCoreReady(obj(R"({"running":true,"statsBusy":true})")));

    ApiFixture f;
    // Two failed answers do not end the wait; the third, reached within 1000 ms of clock time,
    // does.
    f.http.replies = {ScriptedControlApi::status(500), ScriptedControlApi::status(500),
                      ScriptedControlApi::ok(R"({"running":true})")};
    auto waited = f.api.waitCoreReady();
    EXPECT_FALSE(waited.done());
    f.clock.advance(1000);
    ASSERT_TRUE(waited.done());
    EXPECT_TRUE(waited.result());

    // With nothing but failures the wait gives up with false: it is still open at 19 s and over by
    // 20 s.
    f.http.replies = {ScriptedControlApi::status(500)};
    auto never = f.api.waitCoreReady();
    f.clock.advance(19'000);
    EXPECT_FALSE(never.done());
    f.clock.advance(1000);
    ASSERT_TRUE(never.done());
    EXPECT_FALSE(never.result());
}

// A node switch's POST /switch holds the count of failed statistics reads, as an engine switch does.
TEST(CoreApiClient, ANodeSwitchHoldsTheFailureCount) {
    ApiFixture f;
    // This callback is the link between the two classes: the switch calls report the start and end
    // of their request, and the statistics client learns of the switch through it.
    CoreSwitchCalls calls(f.http, f.clock, f.log.log, SwitchCallLimits{}, [&f](bool inProgress) {
        if (inProgress)
            f.api.beginSwitch();
        else
            f.api.endSwitch();
    });
    f.http.replies = {ScriptedControlApi::ok(R"({"ok":true})")};
    // A held reply keeps the POST open, so the state in the middle of the switch can be looked at
    // before release lets it finish.
    f.http.hold = true;
    auto switching = calls.sendSwitchToCore("HK 01", R"({"type":"anytls"})");
    EXPECT_TRUE(f.api.switchInProgress());
    f.http.release();
    ASSERT_TRUE(switching.done());
    EXPECT_TRUE(switching.result());
    EXPECT_FALSE(f.api.switchInProgress());
    f.http.hold = false;
    f.http.replies = {ScriptedControlApi::status(500)};
    f.clock.advance(14'000);
    f.read();
    EXPECT_EQ(f.api.failureCount(), 0) << "within 15 s of the switch";
    f.clock.advance(1'000);
    f.read();
    EXPECT_EQ(f.api.failureCount(), 1);
}

// A loopback listener that records each request's head and body and answers {"ok":true}.
struct RecordingListener : corekit::LoopbackListener {
    QList<QByteArray> requests;

    RecordingListener()
        : LoopbackListener([this](const QByteArray&, const QByteArray& soFar) -> std::optional<QByteArray> {
              // Gets all bytes received so far and gives no answer until the request is complete.
              // With the blank line found at 100 and a Content-Length of 33, it waits for 100 + 4
              // + 33 = 137 bytes.
              const qsizetype end = soFar.indexOf("\r\n\r\n");
              if (end < 0) return std::nullopt;
              // Lower case lets the header name match in any spelling; the 15 below is the length
              // of "content-length:".
              const QByteArray head = soFar.left(end).toLower();
              qsizetype length = 0;
              if (const qsizetype at = head.indexOf("content-length:"); at >= 0)
                  length = head.mid(at + 15, head.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
              if (soFar.size() < end + 4 + length) return std::nullopt;
              requests << soFar;
              // Content-Length 11 is the size of the body {"ok":true} and must change with it.
              return QByteArray(
                  "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
                  "Connection: close\r\n\r\n{\"ok\":true}");
          }) {}
};

using corekit::settle;

// Every caller of the control API (statistics, switch, routing) goes through one client: the
// base and token it sends to are the ones the launcher set, and without a base nothing is sent.
TEST(LoopbackControlApi, SendsTheTokenToTheBaseItWasGivenAndNothingWithout) {
    RecordingListener listener;
    foundation::ManualClock clock;
    corekit::TestLog log{clock};
    ControlApiBase base;
    LoopbackControlApi api(clock, base);
    CoreApiClient stats(api, clock, log.log);
    RoutingProfileClient routing(log.log, controlApiPost(api));

    // The spaces round the base are there on purpose: the request must still reach the listener,
    // so they have to be dropped on the way.
    base.set("  " + listener.base() + " ", QStringLiteral("tok"));
    auto read = stats.getStats();
    ASSERT_TRUE(settle(read));
    ASSERT_EQ(listener.requests.size(), 1);
    EXPECT_TRUE(listener.requests[0].startsWith("GET /stats HTTP/1.1\r\n"))
        << listener.requests[0].toStdString();
    EXPECT_TRUE(listener.requests[0].contains("Authorization: Bearer tok\r\n"));

    auto routed = routing.setRoutingMode(QStringLiteral("rule"), QStringLiteral(R"({"mode":"proxy"})"));
    ASSERT_TRUE(settle(routed));
    EXPECT_TRUE(routed.result());
    ASSERT_EQ(listener.requests.size(), 2);
    EXPECT_TRUE(listener.requests[1].startsWith("POST /set-routing-profile HTTP/1.1\r\n"));
    EXPECT_TRUE(listener.requests[1].contains("Authorization: Bearer tok\r\n"));
    // The given text becomes the value of config in the body that is sent.
    EXPECT_TRUE(listener.requests[1].endsWith(R"({"config":{"mode":"proxy"}})"));

    // A base without a token sends none.
    base.set(listener.base());
    auto bare = api.get(QStringLiteral("/status"), 3000);
    ASSERT_TRUE(settle(bare));
    ASSERT_EQ(listener.requests.size(), 3);
    EXPECT_FALSE(listener.requests[2].toLower().contains("authorization"));

    base.unset();
    auto none = stats.getStats();
    auto noRoute = routing.setRoutingMode(QStringLiteral("rule"), QStringLiteral(R"({"mode":"proxy"})"));
    auto noPost = api.post(QStringLiteral("/switch"), "{}", 3000);
    // Without a base the three calls must be done at once, with no turn of the event loop. The
    // kind noBase lets a caller tell this from a request that failed.
    ASSERT_TRUE(none.done() && noRoute.done() && noPost.done());
    EXPECT_FALSE(noRoute.result());
    ASSERT_FALSE(noPost.result().has_value());
    EXPECT_EQ(noPost.result().error().kind, ApiFailure::Kind::noBase);
    // Gives a request sent by mistake the chance to arrive before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(listener.requests.size(), 3) << "nothing is sent without a base";
}

}  // namespace
}  // namespace brenlow::connection
