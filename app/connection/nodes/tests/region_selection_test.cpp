#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "node_ops_fixture.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::connection {
namespace {

using namespace foundation;
using namespace connection::fixture;

TEST(RegionSelection, ProbeStats) {
    struct Case {
        std::vector<qint64> samples;
        bool usable;
        qint64 score;
        bool eligible;
    } cases[] = {
        {{}, false, 1073741824, false},
        {{100}, true, 100, true},
        {{100, 200}, true, 130, true},  // 100 × 0.7 + 200 × 0.3
        {{100, -1}, true, 100, false},  // one failure keeps the ewma usable; 50 % successes
        {{100, -1, -1}, false, 1073741824, false},
        {{100, 100, 100, -1, -1, 100}, true, 100, true},  // window of 5: 3 of 5 succeeded
    };
    for (const auto& c : cases) {
        NodeProbeStats s{"t", {}, std::nullopt, 0, 0};
        for (qint64 ms : c.samples)
            s.addSample(ms);
        EXPECT_EQ(s.usable(), c.usable) << s.describe();
        EXPECT_EQ(s.score(), c.score) << s.describe();
        EXPECT_EQ(s.eligible(), c.eligible) << s.describe();
    }
    NodeProbeStats s{"HK 1", {}, std::nullopt, 0, 0};
    s.addSample(-1);
    EXPECT_EQ(s.describe(), "HK 1[last=-1ms succ=0 fail=1 ewma=-]");
}

TEST(RegionSelection, SelectorLifecycle) {
    {
        // One node: probing is off.
        NodeOps f({"HK 1", "JP 1"});
        f.connectOn("JP 1");
        f.ctl.startRegionSelector("HK");
        f.settle(600000);
        EXPECT_EQ(f.lines("RegionAuto", "region=HK has 1 node(s) only, probe disabled").size(), 1);
        EXPECT_EQ(f.api.count("/urltest"), 0);
    }
    {
        // No node of the region: the lock clears itself.
        NodeOps f({"JP 1"});
        f.connectOn("JP 1");
        f.prefs.setString("selected_region_v1", "HK");
        f.ctl.setSelectedRegion("HK");
        f.ctl.startRegionSelector("HK");
        EXPECT_FALSE(f.prefs.contains("selected_region_v1"));
        EXPECT_TRUE(f.ctl.state().selectedRegion.isEmpty());
        EXPECT_FALSE(f.ctl.regionSelector());
    }
}

TEST(RegionSelection, RoundsProbeThreeNodesInTurnAndBackOff) {
    NodeOps f({"JP 1", "JP 2", "JP 3", "JP 4", "JP 5"});
    f.connectOn("JP 1");
    f.streamResults({{"JP 1", 50}, {"JP 2", 80}, {"JP 3", 90}, {"JP 4", 95}, {"JP 5", 99}});
    QList<QStringList> probed;
    auto batch = f.api.handler["/urltest"];
    f.api.handler["/urltest"] = [&probed, batch](const FakeControlApi::Call& c) {
        QStringList tags;
        const auto body = boost::json::parse(c.body.toStdString());
        for (const auto& n : body.at("nodes").as_array())
            tags << QString::fromStdString(std::string(n.at("tag").as_string()));
        probed << tags;
        return batch(c);
    };
    f.connection.mbps = 5;
    f.ctl.setSelectedRegion("JP");
    f.ctl.startRegionSelector("JP");
    f.settle(0);
    ASSERT_EQ(probed.size(), 1);
    EXPECT_EQ(probed[0].size(), 3);
    EXPECT_EQ(probed[0][0], "JP 1");  // the node in use first
    EXPECT_EQ(f.prefs.getInt("region_probe_cursor_v1_JP"), 1);
    // The current node is best: rounds every 60 s until three were stable, then 180 s while
    // traffic flows and 300 s when idle.
    f.settle(60000);
    EXPECT_EQ(f.prefs.getInt("region_probe_cursor_v1_JP"), 2);
    f.settle(60000);
    EXPECT_EQ(probed.size(), 3);
    f.settle(179999);
    EXPECT_EQ(probed.size(), 3);
    f.connection.mbps = 0.1;
    f.settle(1);
    EXPECT_EQ(probed.size(), 4);
    f.settle(299999);
    EXPECT_EQ(probed.size(), 4);
    f.settle(1);
    EXPECT_EQ(probed.size(), 5);
    EXPECT_EQ(f.api.count("/switch"), 0);
}

TEST(RegionSelection, SwapsNeedASecondWinUnlessTheUserJustLocked) {
    NodeOps f({"JP 1", "JP 2", "HK 1"});
    f.connectOn("HK 1");
    f.streamResults({{"JP 1", 100}, {"JP 2", 90}});
    // The user locks JP while on an HK node: the first round moves at once.
    f.ctl.selectRegion("JP");
    f.settle(0);
    EXPECT_EQ(f.switchTargets(), QStringList{"JP 2"});
    EXPECT_EQ(f.lines("RegionAuto", "region=JP swap OK: HK 1 → JP 2").size(), 1);
    // Later a clearly faster JP 1 must win two rounds before the background swap.
    f.streamResults({{"JP 1", 10}, {"JP 2", 200}});
    f.settle(60000);
    EXPECT_EQ(f.lines("RegionAuto", "needs second confirmation").size(), 1);
    EXPECT_EQ(f.switchTargets(), QStringList{"JP 2"});
    f.settle(60000);
    EXPECT_EQ(f.switchTargets(), (QStringList{"JP 2", "JP 1"}));
}

TEST(RegionSelection, EmptyAndFailingRounds) {
    NodeOps f({"JP 1", "JP 2"});
    f.connectOn("JP 1");
    f.api.handler["/urltest"] = [](const FakeControlApi::Call&) { return reply(200, R"({"results":[]})"); };
    f.ctl.setSelectedRegion("JP");
    f.ctl.startRegionSelector("JP");
    f.settle(0);
    f.settle(5000);  // the one retry
    f.settle(5000);
    EXPECT_EQ(f.api.count("/urltest"), 2);
    EXPECT_EQ(f.lines("RegionAuto", "scheduling empty-result retry #1 in 5s").size(), 1);

    // Every candidate failing marks the region, a healthy round clears it.
    f.streamResults({{"JP 1", -1}, {"JP 2", -1}});
    f.settle(60000);
    EXPECT_EQ(f.ctl.state().regionError, "JP");  // at once: the lock is the user's own
    f.streamResults({{"JP 1", 40}, {"JP 2", 70}});
    f.settle(60000);
    EXPECT_EQ(f.ctl.state().regionError, "JP");  // one good sample in two is not healthy yet
    f.settle(60000);
    EXPECT_EQ(f.ctl.state().regionError, "");

    // A round whose test is still running when the selector goes drops its result.
    auto batch = f.api.handler["/urltest"];
    f.api.handler["/urltest"] = [batch](const FakeControlApi::Call& c) {
        auto r = batch(c);
        r.delayMs = 1000;
        return r;
    };
    f.settle(55000);  // the next round starts and waits for its test
    EXPECT_TRUE(f.ctl.regionSelector()->inFlight);
    f.ctl.disposeRegionSelector("region changed");
    f.settle(1000);
    EXPECT_EQ(f.lines("RegionAuto", "dispose region=JP after").size(), 1);
    EXPECT_EQ(f.api.count("/switch"), 0);
}

}  // namespace
}  // namespace brenlow::connection
