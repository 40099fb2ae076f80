#include <gtest/gtest.h>

#include "node_ops_fixture.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::connection {
namespace {

using namespace foundation;
using namespace connection::fixture;

// A latency check that waits for its stream until the test advances the clock.
void slowStream(NodeOps& f, const std::map<QString, qint64>& ms, qint64 delayMs) {
    f.streamResults(ms);
    auto inner = f.api.handler["/urltest/stream"];
    f.api.handler["/urltest/stream"] = [inner, delayMs](const FakeControlApi::Call& c) {
        auto r = inner(c);
        r.delayMs = delayMs;
        return r;
    };
}

TEST(NodeIntents, PickingANode) {
    {
        // The node in use: no switch, the pick is remembered, automatic mode ends.
        NodeOps f({"A", "B"});
        f.connectOn("A");
        f.ctl.pickNode("A");
        EXPECT_EQ(f.api.count("/switch"), 0);
        EXPECT_EQ(f.prefs.getString("last_selected_node_tag_v1"), "A");
        EXPECT_FALSE(f.ctl.state().autoMode);
        EXPECT_EQ(f.ctl.lastManualTag(), "A");
    }
    {
        // Disconnected: preselected for the next connect, nothing sent.
        NodeOps f({"A", "B"});
        f.connection.statusValue = ConnectionStatus::disconnected;
        f.ctl.pickNode("B");
        EXPECT_EQ(f.ctl.state().selectedTag, "B");
        EXPECT_EQ(f.field("preselect_disconnected", "connectionStatus"), "disconnected");
        EXPECT_EQ(f.api.calls.size(), 0u);
    }
    {
        // Connected: a manual switch.
        NodeOps f({"A", "B"});
        f.connectOn("A");
        f.ctl.pickNode("B");
        EXPECT_EQ(f.switchTargets(), QStringList{"B"});
        EXPECT_FALSE(f.ctl.state().autoMode);
    }
    {
        // During a latency check: waits behind it without cancelling it.
        NodeOps f({"A", "B"});
        f.connectOn("A");
        slowStream(f, {{"A", 30}, {"B", 60}}, 500);
        auto check = f.ctl.runNodeCheck();
        const int epoch = f.ctl.checkEpoch();
        f.ctl.pickNode("B");
        EXPECT_EQ(f.ctl.state().pendingTag, "B");
        EXPECT_EQ(f.ctl.checkEpoch(), epoch);
        EXPECT_EQ(f.field("switch_queued", "reason"), "latency_check_in_flight");
        f.settle(500);
        ASSERT_TRUE(check.done());
        EXPECT_EQ(f.switchTargets(), QStringList{"B"});  // drained when the check ended
        EXPECT_EQ(f.ctl.state().selectedTag, "B");
        EXPECT_TRUE(f.ctl.state().pendingTag.isEmpty());
    }
}

TEST(NodeIntents, SigningOutForgetsTheNodeChoice) {
    NodeOps f({"A", "B"});
    f.connection.statusValue = ConnectionStatus::disconnected;
    f.prefs.setString("fast_path_winner_tag_v2", "B");
    f.prefs.setString("fast_path_winner_at_ms_v2", "1");
    f.ctl.pickNode("B");
    ASSERT_EQ(f.ctl.state().selectedTag, "B");
    ASSERT_EQ(f.prefs.getString("last_selected_node_tag_v1"), "B");

    f.ctl.resetSelection();
    EXPECT_TRUE(f.ctl.state().nodes.empty());
    EXPECT_TRUE(f.ctl.state().selectedTag.isEmpty());
    EXPECT_TRUE(f.ctl.state().pendingTag.isEmpty());
    EXPECT_TRUE(f.ctl.state().autoMode);
    EXPECT_FALSE(f.ctl.lastManualSwitchAt().has_value());
    EXPECT_TRUE(f.ctl.lastManualTag().isEmpty());
    for (const char* key : {"last_selected_node_tag_v1", "last_selected_node_tag_at_ms_v1",
                            "fast_path_winner_tag_v2", "fast_path_winner_at_ms_v2"})
        EXPECT_FALSE(f.prefs.contains(key)) << key;

    // The next account's list, with the same node names: nothing of the pick is carried over.
    f.ctl.loadNodes(nodesOf({"A", "B"}));
    EXPECT_TRUE(f.ctl.state().selectedTag.isEmpty());
    EXPECT_TRUE(f.ctl.state().autoMode);
}

TEST(NodeIntents, AutoSelect) {
    {
        // Disconnected after a manual pick: automatic again, region key removed, no check.
        NodeOps f({"A", "B"});
        f.connection.statusValue = ConnectionStatus::disconnected;
        f.prefs.setString("selected_region_v1", "JP");
        f.ctl.pickNode("B");
        f.ctl.selectRegion();
        EXPECT_TRUE(f.ctl.state().autoMode);
        EXPECT_FALSE(f.prefs.contains("selected_region_v1"));
        EXPECT_EQ(
            f.lines("RegionAuto", "switchRegion saved but not connected yet — will apply at next connect")
                .size(),
            1);
        EXPECT_EQ(f.api.count("/urltest/stream"), 0);
    }
    {
        // Connected and idle: a check that ignores the cool-down and the manual guard.
        NodeOps f({"A", "B"});
        f.connectOn("A");
        f.streamResults({{"A", 200}, {"B", 50}});
        f.ctl.pickNode("A");
        f.ctl.setLastAutoSwitchAt(f.clock.monotonicMs());
        f.ctl.selectRegion();
        EXPECT_EQ(f.api.count("/urltest/stream"), 1);
        EXPECT_EQ(f.ctl.state().selectedTag, "B");
        // Already automatic: nothing more happens.
        f.ctl.selectRegion();
        EXPECT_EQ(f.api.count("/urltest/stream"), 1);
    }
    {
        // During a check: the queue goes and the check decides.
        NodeOps f({"A", "B", "C"});
        f.connectOn("A");
        slowStream(f, {{"A", 200}, {"B", 50}}, 500);
        auto check = f.ctl.runNodeCheck();
        f.ctl.pickNode("C");  // queued behind the check, automatic mode off
        f.ctl.selectRegion();
        EXPECT_TRUE(f.ctl.switchQueue().empty());
        EXPECT_EQ(f.field("switch_deferred_until_check_done", "queueDepth"), "0");
        f.settle(500);
        EXPECT_EQ(f.switchTargets(), QStringList{"B"});
    }
    {
        // A row carrying the automatic tag while idle picks the fastest known node.
        NodeOps f({"A", "B", "C"});
        f.connectOn("A");
        f.setLatencies({{"A", 90}, {"B", 40}, {"C", 40}});
        f.ctl.pickNode(kAutoSelectTag);
        EXPECT_EQ(f.switchTargets(), QStringList{"B"});
    }
}

}  // namespace
}  // namespace brenlow::connection
