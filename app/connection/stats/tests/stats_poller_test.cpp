/*
 * Checks the timing of the statistics poll and its handling of late replies, with a scripted
 * control API in place of a real core. Advancing the manual clock fires the ticks, each tick sends
 * a request, and the reply is either answered at once or held until the test releases it. The
 * tests then compare the number of requests, the analyses and the published figures.
 */
#include "connection/stats/stats_poller.hpp"

#include <gtest/gtest.h>

#include "log_lines.hpp"
#include "scripted_control_api.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::connection {
namespace {

using corekit::ScriptedControlApi;

// The poller is declared last, so it is destroyed first, while the clock, the API and the
// published list that its hooks and signal handler use still exist.
struct PollerFixture {
    foundation::ManualClock clock;
    corekit::TestLog log{clock};
    ControlApiBase base;
    ScriptedControlApi http{base};
    CoreApiClient api{http, clock, log.log};
    bool connected = true;
    int epoch = 1;
    int logPulls = 0;
    std::vector<TrafficStats> published;
    StatsPoller poller{api, clock, log.log,
                       StatsPollHooks{.isConnected = [this] { return connected; },
                                      .connectEpoch = [this] { return epoch; },
                                      .pollCoreLogs = [this] { ++logPulls; }},
                       StatsHealthHooks{}};

    PollerFixture() {
        base.set(QStringLiteral("http://127.0.0.1:4100"));
        QObject::connect(&poller, &StatsPoller::trafficStatsChanged,
                         [this](const TrafficStats& s) { published.push_back(s); });
        http.answer = [](const ScriptedControlApi::Request&) {
            return ScriptedControlApi::ok(R"({"running":true,"rx":1000,"tx":10,"conns":3})");
        };
    }
    int requests() const { return static_cast<int>(http.requests.size()); }
};

TEST(StatsPoller, ReadsEvery2sWithAFullAnalysisEvery15s) {
    PollerFixture f;
    f.poller.startStatsPolling();
    EXPECT_EQ(f.requests(), 1);  // the forced first tick
    EXPECT_EQ(f.poller.health().analysisCount(), 1);
    EXPECT_EQ(f.logPulls, 1);
    f.clock.advance(14'000);
    // Seven ticks in 14 s plus the forced one make 8 requests. The 15 s mark falls between ticks,
    // so the second analysis waits for the tick at 16 s.
    EXPECT_EQ(f.requests(), 8);
    EXPECT_EQ(f.poller.health().analysisCount(), 1);
    f.clock.advance(2000);  // 16 s: the next full analysis
    EXPECT_EQ(f.poller.health().analysisCount(), 2);
    EXPECT_EQ(f.published.back().conns, 3);

    f.poller.stopStatsPolling();
    EXPECT_EQ(f.published.back(), TrafficStats{});
    f.clock.advance(10'000);
    EXPECT_EQ(f.requests(), 9);
}

TEST(StatsPoller, ALateReplyAfterAStopOrANewConnectChangesNothing) {
    PollerFixture f;
    f.http.hold = true;
    f.poller.startStatsPolling();
    const int generation = f.poller.statsGeneration();
    f.poller.stopStatsPolling();
    EXPECT_GT(f.poller.statsGeneration(), generation);
    // Taken after the stop, because stopping itself publishes zeroed figures that must not be
    // mistaken for the late reply.
    const auto before = f.published.size();
    f.http.release();
    EXPECT_EQ(f.published.size(), before);
    EXPECT_EQ(f.poller.health().analysisCount(), 0);

    // A reply for the previous connect epoch is dropped as well.
    f.poller.startStatsPolling();
    f.epoch = 2;
    const auto afterStart = f.published.size();
    f.http.release();
    EXPECT_EQ(f.published.size(), afterStart);
    // A tick waits while one runs: the 2 s ticks do not pile up behind a slow reply.
    f.epoch = 1;
    f.clock.advance(2000);
    f.clock.advance(2000);
    // One held read shows two things: the dropped reply did end its tick, or no new read would
    // have started, and the second advance added none.
    EXPECT_EQ(f.http.heldCount(), 1);
    f.http.hold = false;
    f.http.release();
}

TEST(StatsPoller, NothingRunsWhileDisconnected) {
    PollerFixture f;
    f.connected = false;
    // Even the forced first tick sends nothing, nor do the ticks due in the following 6 s.
    f.poller.startStatsPolling();
    f.clock.advance(6000);
    EXPECT_EQ(f.requests(), 0);
}

}  // namespace
}  // namespace brenlow::connection
