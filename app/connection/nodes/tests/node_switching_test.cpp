/*
 * Drives the controller's switch requests against a fake control API and a clock that moves only
 * when a test calls settle, so delays are checked to the millisecond. A request is sent at once,
 * queued or refused, depending on a running switch, the connection, the settle window and the
 * target's cool-down. For a queued request the returned task yields true, meaning accepted rather
 * than switched, so the tests read the sent targets to see what really ran. Scripted replies are
 * used up one per call, after which the fake answers with success.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "node_ops_fixture.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::connection {
namespace {

using namespace foundation;
using namespace connection::fixture;

TEST(NodeSwitching, SwitchSendsTheNodeConfigAndAdoptsIt) {
    NodeOps f({"A", "B"});
    f.connectOn("A");
    auto done = f.ctl.requestSwitch("B");
    // The fake answers without a delay, so the task is finished on return and the clock need not
    // move.
    ASSERT_TRUE(done.done());
    EXPECT_TRUE(done.result());
    EXPECT_EQ(f.switchTargets(), QStringList{"B"});
    EXPECT_EQ(f.ctl.state().selectedTag, "B");
    EXPECT_FALSE(f.ctl.state().isSwitching);
    EXPECT_FALSE(f.ctl.switchInFlight());
    EXPECT_EQ(f.prefs.getString("last_selected_node_tag_v1"), "B");
    EXPECT_EQ(f.ctl.lastManualTag(), "B");
    EXPECT_EQ(f.field("switch_done", "result"), "ok");
    // The selected node and an empty target are refused without a request.
    EXPECT_FALSE(f.ctl.requestSwitch("B").result());
    // An empty target cannot name a node, so it is turned down before anything is sent; the
    // request count below stays at 1.
    EXPECT_FALSE(f.ctl.requestSwitch("").result());
    EXPECT_EQ(f.field("switch_rejected", "reason"), "already_selected");
    EXPECT_EQ(f.api.count("/switch"), 1);

    // No subscription data: nothing is sent.
    f.connection.configText.reset();
    // Moves past the settle window after the switch to B; inside it the request would be queued
    // and return true before the subscription data is looked at.
    f.settle(1000);
    EXPECT_FALSE(f.ctl.requestSwitch("A").result());
    EXPECT_EQ(f.api.count("/switch"), 1);
    EXPECT_EQ(f.lines("Node", "no subscription data, cannot switch").size(), 1);
}

TEST(NodeSwitching, QueueDuringASwitchKeepsTheNewestThree) {
    NodeOps f({"A", "B", "C", "D", "E", "F"});
    f.connectOn("A");
    // The one-second answer keeps B in flight while the other requests arrive.
    f.api.script["/switch"].push_back(reply(200, R"({"ok":true})", 1000));
    auto running = f.ctl.requestSwitch("B");
    EXPECT_TRUE(f.ctl.state().isSwitching);
    for (const char* t : {"C", "D", "C", "E", "F"})
        EXPECT_TRUE(f.ctl.requestSwitch(t).result());
    // C queued twice is one request; the fourth distinct entry pushes the oldest out.
    QStringList queued;
    // The queue grows as C, then C D, then D C when C is repeated, then D C E. Adding F makes four
    // entries, so D at the front is dropped.
    for (const auto& r : f.ctl.switchQueue())
        queued << r.targetTag;
    EXPECT_EQ(queued, (QStringList{"C", "E", "F"}));  // a repeated target moves to the back
    EXPECT_EQ(f.field("switch_queued", "reason"), "manual_switch_in_flight");
    // An automatic request is refused while busy unless it may queue.
    EXPECT_FALSE(f.ctl.requestSwitch("C", true).result());
    EXPECT_EQ(f.field("switch_rejected", "reason"), "busy");

    f.settle(1000);
    EXPECT_TRUE(running.done());
    // When B finishes, only the newest entry is sent. C and E are skipped and reported, which
    // gives the count of 2.
    EXPECT_EQ(f.switchTargets(), (QStringList{"B", "F"}));
    EXPECT_EQ(f.field("switch_queue_flush_skipped", "skippedCount"), "2");
    EXPECT_EQ(boost::json::serialize(f.lastEvent("switch_queue_flush_skipped")["skippedTags"]),
              R"(["C","E"])");
    EXPECT_EQ(f.ctl.state().selectedTag, "F");
}

TEST(NodeSwitching, ManualPicksRightAfterASwitchSettleFor350Ms) {
    NodeOps f({"A", "B", "C", "D"});
    f.connectOn("A");
    ASSERT_TRUE(f.ctl.requestSwitch("B").result());
    f.settle(100);
    EXPECT_TRUE(f.ctl.requestSwitch("C").result());
    // B finished at 0 and this pick comes at 100 ms, so 350 - 100 = 250 ms remain.
    EXPECT_EQ(f.field("switch_manual_settle_queued", "delayMs"), "250");
    f.settle(100);
    EXPECT_TRUE(f.ctl.requestSwitch("D").result());  // replaces C
    // The replacement at 200 ms does not restart the window: 149 ms later it is 349 and nothing
    // has been sent, and one more millisecond releases D.
    f.settle(149);
    EXPECT_EQ(f.switchTargets(), QStringList{"B"});
    f.settle(1);
    EXPECT_EQ(f.switchTargets(), (QStringList{"B", "D"}));
    // An automatic switch does not wait.
    f.settle(10);
    // Only 10 ms have passed since D, well inside the window, yet the automatic request is sent
    // immediately.
    EXPECT_TRUE(f.ctl.requestSwitch("A", true).result());
    EXPECT_EQ(f.switchTargets().last(), "A");
}

TEST(NodeSwitching, RefusedNodeCoolsDownFor30s) {
    // All of these arrive with HTTP 200, so success is judged by the body: an error text, a false
    // ok and unreadable JSON each count as a failure. The probe timeout that kept the old node
    // gets a reason of its own.
    struct Case {
        const char* reply;
        const char* result;
        const char* cooldownReason;
    } cases[] = {
        {R"({"error":"bad config: server_port"})", "failed", "failed"},
        {R"({"error":"probe code=pre_swap_probe_timeout after 3s; old_egress_retained=true"})",
         "pre_swap_probe_timeout_retained", "pre_swap_probe_timeout_retained"},
        {R"({"ok":false})", "failed", "failed"},
        {"not json", "failed", "failed"},
    };
    for (const auto& c : cases) {
        // A fresh fixture for each case, since a cool-down left by the previous one would block B.
        NodeOps f({"A", "B"});
        f.connectOn("A");
        // Only the first request meets this reply, so the last one in the loop can succeed.
        f.api.script["/switch"].push_back(reply(200, c.reply));
        EXPECT_FALSE(f.ctl.requestSwitch("B").result());
        EXPECT_EQ(f.field("switch_done", "result"), QString::fromLatin1(c.result)) << c.reply;
        // (The log service drops port-like numbers, so events holding 30000 are matched as text.)
        EXPECT_EQ(f.lines("NodeAuto", QStringLiteral(R"("phase":"switch_target_cooldown_set","reason":"%1")")
                                          .arg(c.cooldownReason))
                      .size(),
                  1);
        // A failed switch leaves the selection on the node that is still in use.
        EXPECT_EQ(f.ctl.state().selectedTag, "A");
        f.settle(10000);
        EXPECT_FALSE(f.ctl.requestSwitch("B").result());
        // The attempt at 10 s is refused by the cool-down itself and does not extend it: 30000 -
        // 10000 = 20000 ms remain, and at exactly 30 s B is accepted again.
        EXPECT_EQ(f.lines("NodeAuto", R"("reason":"recent_switch_failure")").size(), 1);
        // The remaining cool-down, read before the log service's port rule blanks it.
        EXPECT_EQ(f.ctl.targetCooldownRemaining("B"), 20000);
        f.settle(20000);
        EXPECT_TRUE(f.ctl.requestSwitch("B").result());
        EXPECT_EQ(f.ctl.state().selectedTag, "B");
    }
    // Any other HTTP status is a failure too.
    NodeOps f({"A", "B"});
    f.connectOn("A");
    f.api.script["/switch"].push_back(reply(500, "boom"));
    EXPECT_FALSE(f.ctl.requestSwitch("B").result());
    EXPECT_EQ(f.lines("Tessel", "Switch failed: HTTP 500 boom").size(), 1);
}

TEST(NodeSwitching, CoreNotReadyRetriesThenGivesUp) {
    NodeOps f({"A", "B"});
    f.connectOn("A");
    // A handler refuses every call, however many there are, where a script would run out.
    f.api.handler["/switch"] = [](const FakeControlApi::Call&) { return refused(); };
    auto first = f.ctl.requestSwitch("B");
    // One attempt at 0 and one at each 350 ms step up to 7000 make 1 + 20 = 21 calls.
    f.settle(7000);
    ASSERT_TRUE(first.done());
    EXPECT_FALSE(first.result());
    EXPECT_EQ(f.api.count("/switch"), 21);  // every 350 ms for 7 s
    EXPECT_EQ(f.lines("Tessel", "Switch delayed: desktop core API not ready for B").size(), 1);
    EXPECT_EQ(f.lines("Tessel", "Switch deferred: desktop core API still not ready for B after 7s").size(),
              1);
    EXPECT_EQ(f.field("switch_done", "result"), "deferred_core_not_ready");
    EXPECT_TRUE(f.switchCalls.lastSwitchCoreNotReady());
    EXPECT_EQ(f.field("switch_retry_scheduled", "attempt"), "1");
    // Ten retries 1.2 s apart, each a full 7 s window; then the count is exhausted.
    for (int i = 0; i < 10; ++i)
        f.settle(1200 + 7000);
    // Attempt 1 was scheduled when the first window closed; each loop round covers the 1.2 s pause
    // and the 7 s window of one retry, so the tenth has failed by now.
    EXPECT_EQ(f.field("switch_retry_scheduled", "attempt"), "10");
    EXPECT_EQ(f.field("switch_retry_skip", "reason"), "transient_core_not_ready_retry_exhausted");
    EXPECT_EQ(f.field("switch_retry_skip", "attempts"), "10");
    // A further minute without a call shows that the retries have really ended and no timer is
    // left running.
    const int sent = f.api.count("/switch");
    f.settle(60000);
    EXPECT_EQ(f.api.count("/switch"), sent);

    // A core that comes up during the window resumes the same request.
    NodeOps g({"A", "B"});
    g.connectOn("A");
    // Refusals at 0, 350 and 700 ms use up the script, so the third retry at 1050 ms is the first
    // to get an answer.
    for (int i = 0; i < 3; ++i)
        g.api.script["/switch"].push_back(refused());
    auto late = g.ctl.requestSwitch("B");
    g.settle(1050);
    ASSERT_TRUE(late.done());
    EXPECT_TRUE(late.result());
    EXPECT_EQ(g.lines("Tessel", "Switch resumed: desktop core API ready for B after 3 retries").size(), 1);
}

TEST(NodeSwitching, HeldOrDisconnectedRequestsWaitForTheConnection) {
    NodeOps f({"A", "B", "C"});
    f.connectOn("A");
    f.connection.statusValue = ConnectionStatus::disconnected;
    // True here means the request was kept for later; the five seconds that follow show that it is
    // not sent while disconnected.
    EXPECT_TRUE(f.ctl.requestSwitch("B").result());
    EXPECT_EQ(f.field("switch_queued", "reason"), "connection_disconnected");
    EXPECT_EQ(f.field("switch_deferred_wait_connection", "connectionStatus"), "disconnected");
    f.settle(5000);
    EXPECT_EQ(f.api.count("/switch"), 0);

    f.ctl.connectBegin();
    f.connection.statusValue = ConnectionStatus::connected;
    f.ctl.onConnectionReady();
    // connect_begin held 2 s; the ready hold does not shorten it.
    EXPECT_EQ(f.lines("NodeAuto", R"("phase":"switch_deferred_drain_scheduled","reason":"connection_ready")")
                  .size(),
              1);
    // B is still waiting, and C joins it because a connection that has just become ready is held
    // for a while before switches may run.
    EXPECT_TRUE(f.ctl.requestSwitch("C").result());
    EXPECT_EQ(f.field("switch_queued", "reason"), "core_settling");
    // The hold began with connectBegin, so 1999 ms is still inside it and the next millisecond
    // ends it.
    f.settle(1999);
    EXPECT_EQ(f.api.count("/switch"), 0);
    f.settle(1);
    EXPECT_EQ(f.switchTargets(), QStringList{"C"});  // only the newest request runs

    // A queued request made under another selection mode is dropped.
    f.connection.statusValue = ConnectionStatus::disconnected;
    f.ctl.requestSwitch("B");
    // B was queued before this region was chosen. Running it afterwards would override the newer
    // choice, so it is thrown away when the queue drains.
    f.ctl.setSelectedRegion("JP");
    f.connection.statusValue = ConnectionStatus::connected;
    f.ctl.onConnectionReady();
    f.settle(1000);
    EXPECT_EQ(f.field("switch_queue_discarded", "reason"), "context_changed");
    EXPECT_EQ(f.switchTargets(), QStringList{"C"});
}

TEST(NodeSwitching, WatchdogFreesTheListAndALateAnswerStillApplies) {
    NodeOps f({"A", "B"});
    f.connectOn("A");
    for (int i = 0; i < 20; ++i)
        f.api.script["/switch"].push_back(refused());
    // Twenty refusals take the attempts up to 6650 ms. The 21st goes out at 7000 ms, the last step
    // of the window, and its answer comes 13000 ms later, at 20000 ms.
    f.api.script["/switch"].push_back(reply(200, R"({"ok":true})", 13000));
    auto running = f.ctl.requestSwitch("B");
    f.settle(14999);
    EXPECT_TRUE(f.ctl.state().isSwitching);
    // At exactly 15000 ms the watchdog releases the busy state although the request is still open.
    f.settle(1);
    EXPECT_FALSE(f.ctl.state().isSwitching);
    EXPECT_FALSE(f.ctl.switchInFlight());
    EXPECT_EQ(f.lines("Node", "switch watchdog fired for B (epoch=1)").size(), 1);
    // This moves the clock to 21000 ms, past the answer at 20000 ms. The success still counts, so
    // the selection follows the node that is now in use.
    f.settle(6000);
    ASSERT_TRUE(running.done());
    EXPECT_TRUE(running.result());
    EXPECT_EQ(f.ctl.state().selectedTag, "B");
}

}  // namespace
}  // namespace brenlow::connection
