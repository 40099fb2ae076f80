// The statistics poll against the scripted stand-in over real HTTP: a data plane that stops
// carrying anything, and a core that stops answering. The poll's own clock is driven by hand;
// only the replies take real time.
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "connection/stats_poller.hpp"
#include "launcher_fixture.hpp"
#include "support/process.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::connection {
namespace {

struct PolledCore {
    QTemporaryDir dir;
    foundation::ManualClock clock;
    corekit::TestLog log{clock};
    ControlApiBase base;
    LoopbackControlApi controlApi{clock, base};
    CoreApiClient api{controlApi, clock, log.log};
    QStringList penalties;
    int reconnects = 0;
    foundation::NodeListState list;
    StatsPoller poller{api, clock, log.log,
                       StatsPollHooks{.isConnected = [] { return true; }, .connectEpoch = [] { return 1; }},
                       StatsHealthHooks{.isTun = [] { return false; },
                                        .nodeList = [this] { return list; },
                                        .requestPenaltyFailover = [this](const QString& r) { penalties << r; }}};
    testing_support::Process core;

    explicit PolledCore(const QStringList& statsReplies) {
        QString script = QStringLiteral("api\n");
        for (const auto& r : statsReplies)
            script += QStringLiteral("stats ") + r + QLatin1Char('\n');
        script += QStringLiteral("serve\n");
        QFile f(dir.filePath("script"));
        f.open(QIODevice::WriteOnly);
        f.write(script.toUtf8());
        f.close();
        testing_support::Process::Options o;
        o.env["FAKE_TESSEL_SCRIPT"] = dir.filePath("script").toStdString();
        o.env["BRENLOW_API_TOKEN"] = "poll-token";
        core = testing_support::Process::spawn({BRENLOW_FAKE_TESSEL}, o);
        const auto line = core.read_line_starting("API:", std::chrono::seconds(10));
        EXPECT_TRUE(line.has_value());
        base.set(QStringLiteral("http://") + QString::fromStdString(line.value_or("API:").substr(4)),
                 QStringLiteral("poll-token"));
        api.reset([this] { ++reconnects; });
        foundation::ServerNode node;
        node.name = "hk-1";
        node.type = "ovra_v2";
        list.nodes = {node};
        list.selectedTag = "hk-1";
    }
    // Moves the poll's clock on and lets the reply it asked for arrive.
    void tick(qint64 ms) {
        clock.advance(ms);
        QElapsedTimer t;
        t.start();
        do {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        } while (poller.tickRunning() && t.elapsed() < 5000);
    }
};

TEST(StatsPollWithCore, AStalledDataPlaneFailsTheNodeOver) {
    // Every read shows more connections asked for and no byte carried.
    QStringList replies;
    for (int i = 1; i <= 20; ++i)
        replies << QStringLiteral(R"({"running":true,"conns":20,"dnsQ":%1,"tcpFwd":%1,"rx":100,"tx":100})").arg(20 * i);
    PolledCore c(replies);
    c.poller.startStatsPolling();
    c.tick(0);
    int ticks = 0;
    for (; ticks < 20 && c.penalties.isEmpty(); ++ticks)
        c.tick(2000);
    EXPECT_EQ(c.penalties, QStringList{"data plane stall: rx/tx not growing"});
    EXPECT_EQ(c.poller.health().analysisCount(), 3) << "the third full analysis acts";
    EXPECT_GE(ticks * 2000, 30'000);
    EXPECT_EQ(c.api.failureCount(), 0);
}

TEST(StatsPollWithCore, ACoreThatStopsAnsweringIsReconnectedOnce) {
    PolledCore c({QStringLiteral(R"({"running":true,"rx":1})"), QStringLiteral("hang")});
    c.poller.startStatsPolling();
    c.tick(0);
    EXPECT_TRUE(c.api.live());
    // A hung read ends at its 3 s limit on the poll's own clock.
    for (int i = 0; i < 8 && c.reconnects == 0; ++i)
        c.tick(3000);
    c.tick(3000);
    EXPECT_EQ(c.reconnects, 1);
    EXPECT_GE(c.api.failureCount(), 3);
}

}  // namespace
}  // namespace brenlow::connection
