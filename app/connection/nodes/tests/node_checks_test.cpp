/*
 * Exercises the node check, automatic switching and penalty failover of the node list controller.
 * Each case builds a NodeOps fixture, connects it on one node, scripts the latencies the control
 * API streams back and starts the operation. It then compares controller state, stored preferences
 * and the reasons in logged events. Time moves when a test calls settle, so cooldowns and guards
 * are crossed in exact steps. Scripted results stay in force for later checks until they are
 * replaced.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "node_ops_fixture.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::connection {
namespace {

using namespace foundation;
using namespace connection::fixture;

// Throws for an unknown tag, so a misspelt name fails the test. The returned reference points into
// `s` and lasts no longer than its node list.
const ServerNode& nodeNamed(const NodeListState& s, const QString& tag) {
    for (const auto& n : s.nodes)
        if (n.name == tag) return n;
    throw std::runtime_error("no node " + tag.toStdString());
}

// The gain is judged in milliseconds, not as a share: 100 to 91 saves 9 and 12 to 4 saves 8, so
// both stay, while 100 to 89 and 15 to 4 each save 11 and switch. A failed current node is left
// even for a slow one.
TEST(NodeChecks, GainRuleDecidesTheAutomaticSwitch) {
    struct Case {
        qint64 current;
        qint64 best;
        const char* phase;
        const char* reason;
        bool switched;
    } cases[] = {
        {100, 91, "check_keep_current", "gain_below_threshold", false},
        {100, 89, "check_auto_switch", "best_wins", true},
        {15, 4, "check_auto_switch", "best_wins", true},
        {12, 4, "check_keep_current", "gain_below_threshold", false},
        {50, 80, "check_keep_current", "already_best", false},
        {-1, 80, "check_auto_switch", "current_unhealthy", true},
    };
    for (const auto& c : cases) {
        // A new fixture per case keeps the cooldown and the stored winner of one case from
        // deciding the next.
        NodeOps f({"A", "B"});
        f.connectOn("A");
        f.streamResults({{"A", c.current}, {"B", c.best}});
        auto check = f.ctl.runNodeCheck();
        ASSERT_TRUE(check.done());
        EXPECT_EQ(f.field(c.phase, "reason"), QString::fromLatin1(c.reason)) << c.current << "/" << c.best;
        EXPECT_EQ(f.ctl.state().selectedTag, c.switched ? "B" : "A");
        EXPECT_FALSE(f.ctl.state().isSwitching);
        EXPECT_EQ(f.field("selection_quality", "reason"), QString::fromLatin1(c.reason));
        // The measured latencies become the cache under the current scope.
        EXPECT_EQ(f.prefs.getString("node_latency_cache_scope_v1"),
                  "platform=windows|engine=proxy|routing=global");
        // The winner the next connect may start from: the new node, or the kept one.
        const qint64 winnerMs = c.switched ? c.best : c.current;
        // A latency under 10 ms is not stored as a winner: in the 15 to 4 case the node switches
        // to B, yet no winner is expected.
        const std::optional<QString> winner =
            winnerMs < 10 ? std::nullopt : std::optional<QString>(c.switched ? "B" : "A");
        EXPECT_EQ(f.prefs.getString("fast_path_winner_tag_v2"), winner);
    }
}

TEST(NodeChecks, CooldownAndManualGuardHoldOffAutomaticSwitches) {
    NodeOps f({"A", "B", "C"});
    f.connectOn("A");
    f.streamResults({{"A", 200}, {"B", 100}, {"C", 300}});
    f.ctl.runNodeCheck();
    ASSERT_EQ(f.ctl.state().selectedTag, "B");
    // 60 s is still inside the 90 s cooldown. A at 40 ms against B at 100 ms would clear the gain
    // rule, so the cooldown is what holds the switch back.
    f.settle(60000);
    f.streamResults({{"A", 40}, {"B", 100}, {"C", 300}});
    f.ctl.runNodeCheck();
    EXPECT_EQ(f.field("check_keep_current", "reason"), "cooldown");
    EXPECT_EQ(f.field("check_keep_current", "cooldownSec"), "90");
    EXPECT_EQ(f.ctl.state().selectedTag, "B");
    CheckOptions bypass;
    bypass.bypassAutoSwitchCooldown = true;
    // The same results with the cooldown bypassed do switch, which shows that nothing else was
    // blocking.
    f.ctl.runNodeCheck(bypass);
    EXPECT_EQ(f.ctl.state().selectedTag, "A");

    // A manual switch keeps automatic ones away for 20 s unless the check bypasses the guard.
    f.settle(1000);
    ASSERT_TRUE(f.ctl.requestSwitch("C").result());
    f.settle(5000);
    // Five seconds after the manual switch, A at 40 ms would beat C at 300 ms, but the verify
    // options leave the 20 s guard in force.
    f.ctl.runNodeCheck(CheckOptions::verify());
    EXPECT_EQ(
        f.lines("NodeAuto", R"("phase":"check_skip_auto_switch","reason":"recent_manual_switch")").size(), 1);
    EXPECT_EQ(f.ctl.state().selectedTag, "C");
}

// Contrasts a node that is missing from the results with one that reports failure, first under the
// verify options and then under the defaults.
TEST(NodeChecks, PartialResultsDeferOrPreserve) {
    NodeOps f({"A", "B", "C", "D"});
    f.connectOn("A");
    f.setLatencies({{"D", 70}});
    // A is not measured (status unknown) while others fail: move to the best with a deferred reason.
    f.streamResults({{"B", 50}, {"C", -1}});
    // A and D get no result. D has an earlier good latency and is preserved, A has none and is
    // deferred, and B at 50 ms beats D at 70 ms.
    f.ctl.runNodeCheck(CheckOptions::verify());
    EXPECT_EQ(f.field("check_auto_switch", "reason"), "current_probe_deferred");
    const auto& s = f.ctl.state();
    EXPECT_EQ(s.selectedTag, "B");
    EXPECT_EQ(nodeNamed(s, "D").latencyMs, 70);  // kept: good before, missing now
    EXPECT_EQ(nodeNamed(s, "C").status, NodeStatus::timeout);
    // The two reachable nodes are B, just measured, and D, preserved; C is the fresh failure and A
    // the cold one.
    EXPECT_EQ(f.lines("Check", "2/4 reachable, preserved 1 cached, failed 1 fresh, deferred 1 cold").size(),
              1);

    // Without the option a missing node is a failed one.
    NodeOps g({"A", "B", "D"});
    g.connectOn("A");
    g.setLatencies({{"D", 70}});
    // D has the same earlier 70 ms as above but is left out of the results, so the outcome differs
    // through the options alone.
    g.streamResults({{"A", 40}, {"B", 50}});
    g.ctl.runNodeCheck();
    EXPECT_EQ(nodeNamed(g.ctl.state(), "D").status, NodeStatus::fail);
}

TEST(NodeChecks, ManualSelectionAndStaleChecksNeverSwitch) {
    NodeOps f({"A", "B"});
    f.connectOn("A");
    auto s = f.ctl.state();
    // With automatic mode off, even a gain of 280 ms must not move the selection.
    s.autoMode = false;
    f.ctl.setState(s);
    f.streamResults({{"A", 300}, {"B", 20}});
    f.ctl.runNodeCheck();
    EXPECT_EQ(f.field("check_skip_auto_switch", "reason"), "node_selected");
    EXPECT_EQ(f.ctl.state().selectedTag, "A");
    EXPECT_EQ(nodeNamed(f.ctl.state(), "B").latencyMs, 20);  // results are still shown

    // A check overtaken while its test runs drops the result and settles its checking marks.
    NodeOps g({"A", "B"});
    g.connectOn("A");
    g.streamResults({{"A", 300}, {"B", 20}});
    // The handler is copied before it is replaced, so the wrapper calls the scripted one and not
    // itself. The 500 ms delay leaves the check unfinished, giving the test time to overtake it.
    auto stream = g.api.handler["/urltest/stream"];
    g.api.handler["/urltest/stream"] = [stream](const FakeControlApi::Call& c) {
        auto r = stream(c);
        r.delayMs = 500;
        return r;
    };
    auto check = g.ctl.runNodeCheck();
    EXPECT_TRUE(g.ctl.state().isSwitching);
    EXPECT_EQ(nodeNamed(g.ctl.state(), "B").status, NodeStatus::checking);
    // Raising the epoch while the answer is pending makes the running check stale. After the delay
    // it must finish, clear the switching flag and leave no node marked as checking, without
    // sending a switch.
    g.ctl.bumpCheckEpoch();
    g.settle(500);
    ASSERT_TRUE(check.done());
    EXPECT_FALSE(g.ctl.state().isSwitching);
    EXPECT_EQ(nodeNamed(g.ctl.state(), "B").status, NodeStatus::timeout);
    EXPECT_EQ(g.ctl.state().selectedTag, "A");
    EXPECT_EQ(g.api.count("/switch"), 0);

    // Node operations held: the check is skipped.
    g.ctl.holdNodeOps(2000, "engine_mode_switch");
    // Runs at once, within the 2000 ms hold.
    g.ctl.runNodeCheck();
    EXPECT_EQ(g.field("check_skip", "reason"), "core_settling");
}

TEST(NodeChecks, PenaltyFailover) {
    {
        NodeOps f({"A", "B", "C"});
        f.connectOn("A");
        // Stores A as the last node so that the check below can tell whether the failover dropped
        // it.
        f.prefs.setString("last_selected_node_tag_v1", "A");
        f.prefs.setInt("last_selected_node_tag_at_ms_v1", 1);
        f.streamResults({{"A", 20}, {"B", 90}, {"C", 60}});
        f.ctl.requestPenaltyFailover("data plane stall: rx/tx not growing");
        EXPECT_EQ(f.field("node_penalized", "tag"), "A");
        EXPECT_EQ(f.field("penalty_failover_start", "mode"), "global");
        EXPECT_EQ(f.field("check_auto_switch", "reason"), "penalty_failover");
        EXPECT_EQ(f.ctl.state().selectedTag, "C");  // A answers fast but counts as failed
        // Passes when the key is gone or names another node; what must not remain is the penalized
        // A.
        EXPECT_FALSE(f.prefs.contains("last_selected_node_tag_v1") &&
                     f.prefs.getString("last_selected_node_tag_v1") == "A");
    }
    {
        // A hand-picked node is marked but not left.
        NodeOps f({"A", "B"});
        f.connectOn("A");
        auto s = f.ctl.state();
        s.autoMode = false;
        f.ctl.setState(s);
        // The penalty still marks A as timed out, but no latency test is started and the selection
        // is left alone.
        f.ctl.requestPenaltyFailover("x");
        EXPECT_EQ(f.field("penalty_failover_skip", "reason"), "manual_node_failover_paused");
        EXPECT_EQ(nodeNamed(f.ctl.state(), "A").status, NodeStatus::timeout);
        EXPECT_EQ(f.api.count("/urltest/stream"), 0);
        // Automatic mode is still off here, so this also shows that the connection status is
        // tested before the manual pause.
        f.connection.statusValue = ConnectionStatus::connecting;
        f.ctl.requestPenaltyFailover("x");
        EXPECT_EQ(f.field("penalty_failover_skip", "reason"), "not_connected");
    }
    {
        // The only node of a locked region: the lock goes and a global check runs without it.
        NodeOps f({"HK 1", "JP 1", "JP 2"});
        f.connectOn("HK 1");
        f.ctl.setSelectedRegion("HK");
        // HK 1 answers fastest but is the penalized node, so the choice falls between the JP nodes
        // and 50 ms beats 80 ms.
        f.streamResults({{"HK 1", 10}, {"JP 1", 80}, {"JP 2", 50}});
        f.ctl.requestPenaltyFailover("x");
        EXPECT_EQ(f.field("penalty_failover_start", "mode"), "single_region_to_global");
        EXPECT_TRUE(f.ctl.state().selectedRegion.isEmpty());
        EXPECT_TRUE(f.ctl.state().autoMode);
        EXPECT_EQ(f.ctl.state().selectedTag, "JP 2");
    }
    {
        // While busy the failover waits in the queue as an automatic choice.
        NodeOps f({"A", "B"});
        f.connectOn("A");
        // The delayed reply keeps the switch to B in flight, which is what makes the controller
        // busy when the penalty arrives.
        f.api.script["/switch"].push_back(reply(200, R"({"ok":true})", 500));
        f.ctl.requestSwitch("B", true);
        f.ctl.requestPenaltyFailover("y");
        EXPECT_EQ(f.field("penalty_failover_queued", "penalizedTag"), "A");
        ASSERT_EQ(f.ctl.switchQueue().size(), 1u);
        // The queued entry asks for an automatic choice instead of a fixed node and carries the
        // penalized tag along. That tag is A, since the switch to B has not completed.
        EXPECT_EQ(f.ctl.switchQueue()[0].targetTag, kAutoSelectTag);
        EXPECT_EQ(f.ctl.switchQueue()[0].penalizedTag, "A");
    }
}

// Both ends of the band are inclusive: 10 and 800 are stored, 9 and 801 are refused with a logged
// reason. These are the limits isUsableCachedLatency applies when a start reads the cache.
TEST(NodeChecks, VerifiedWinnerNeedsAPlausibleLatency) {
    struct Case {
        qint64 ms;
        bool saved;
    } cases[] = {{9, false}, {10, true}, {800, true}, {801, false}};
    for (const auto& c : cases) {
        NodeOps f({"A"});
        f.ctl.saveVerifiedWinner("A", c.ms, "A", c.ms, "best_wins", true, std::nullopt, std::nullopt);
        EXPECT_EQ(f.prefs.contains("fast_path_winner_tag_v2"), c.saved) << c.ms;
        if (!c.saved) {
            EXPECT_EQ(f.field("verified_winner_skip", "reason", "FastPath"), "invalid_latency");
        }
    }
}

}  // namespace
}  // namespace brenlow::connection
