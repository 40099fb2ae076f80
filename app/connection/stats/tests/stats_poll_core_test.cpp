// The statistics poll against the scripted stand-in over real HTTP: a data plane that stops
// carrying anything, and a core that stops answering. The poll's own clock is driven by hand;
// only the replies take real time, and a read the stand-in leaves unanswered takes none.
#include <QTemporaryDir>

#include <algorithm>

#include <gtest/gtest.h>

#include "connection/stats/stats_poller.hpp"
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
    QStringList replies;
    testing_support::Process core;

    explicit PolledCore(const QStringList& statsReplies) : replies(statsReplies) {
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
        o.env["FAKE_TESSEL_LOG"] = dir.filePath("requests").toStdString();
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
    // The reads of /stats the stand-in has taken so far.
    int readsTaken() const {
        QFile f(dir.filePath("requests"));
        return f.open(QIODevice::ReadOnly) ? static_cast<int>(f.readAll().count("GET /stats ")) : 0;
    }
    // Whether the stand-in leaves its `n`-th read (from 1) unanswered.
    bool hangs(int n) const {
        return n > 0 && !replies.isEmpty() && replies[std::min<qsizetype>(n, replies.size()) - 1] == "hang";
    }
    // Moves the poll's clock on and lets the reply it asked for arrive. A read the stand-in never
    // answers ends only on the poll's clock: once it has reached the stand-in there is nothing
    // left to wait for.
    void tick(qint64 ms) {
        const int before = readsTaken();
        clock.advance(ms);
        QElapsedTimer t;
        t.start();
        const auto parked = [&] {
            const int taken = readsTaken();
            return taken > before && hangs(taken);
        };
        do {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        } while (poller.tickRunning() && !parked() && t.elapsed() < 5000);
        QCoreApplication::processEvents();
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
