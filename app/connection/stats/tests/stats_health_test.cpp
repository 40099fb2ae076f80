/*
 * Feeds canned JSON replies to the health analysis under a hand-moved clock and checks which
 * recovery each pattern of counters asks for. The fixture's hooks store every reason they are
 * given, so a test can assert both how often a recovery was requested and with what words. An
 * analysis is judged against the replies before it, so their order and spacing are part of a
 * scenario. Speeds, penalty spacing and memory figures are tested by calling their methods
 * directly.
 */
#include "connection/stats/stats_health.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "log_lines.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::connection {
namespace {

namespace json = boost::json;
using foundation::NodeListState;
using foundation::ServerNode;

// Members are built in declaration order, so clock and log must stay above health, which is
// constructed from both. The hooks read tun and list when they are called, so a test may change
// either after construction.
struct HealthFixture {
    foundation::ManualClock clock;
    corekit::TestLog log{clock};
    bool tun = false;
    NodeListState list;
    QStringList penalties, rebuilds, egressStops;
    StatsHealth health{clock, log.log,
                       StatsHealthHooks{
                           .isTun = [this] { return tun; },
                           .nodeList = [this] { return list; },
                           .requestPenaltyFailover = [this](const QString& r) { penalties << r; },
                           .requestTunRecovery = [this](const QString& r) { rebuilds << r; },
                           .requestTunEgressStop = [this](const QString& r) { egressStops << r; },
                       }};

    HealthFixture() {
        ServerNode a;
        a.name = "hk-1";
        a.type = "ovra_v2";
        ServerNode b;
        b.name = "jp-1";
        b.type = "anytls";
        list.nodes = {a, b};
        list.selectedTag = "hk-1";
    }
    // One full analysis 15 s after the previous one.
    void analyse(const char* text) {
        clock.advance(15'000);
        const auto stats = json::parse(text).as_object();
        health.countAnalysis();
        health.analyse(stats, health.updateTrafficStats(stats));
    }
};

TEST(StatsHealth, SpeedsStartAtZeroAndFallBackToTheCoresFiguresOnACounterReset) {
    HealthFixture f;
    // Sends rx as a number and tx as text, so both forms are exercised. The clock moves before the
    // reply is read, which makes afterMs the gap to the previous sample.
    auto sample = [&f](qint64 rx, qint64 tx, qint64 afterMs, const char* extra = "") {
        f.clock.advance(afterMs);
        const auto s = json::parse(QStringLiteral(R"({"rx":%1,"tx":"%2","dlMbps":3.5,"ulMbps":1.5%3})")
                                       .arg(rx)
                                       .arg(tx)
                                       .arg(QString::fromLatin1(extra))
                                       .toStdString())
                           .as_object();
        return f.health.updateTrafficStats(s);
    };
    EXPECT_EQ(sample(1000, 1000, 0, R"(,"conns":4)").dlMbps, 0);  // no previous sample
    EXPECT_EQ(sample(251000, 1000, 2000).dlMbps, 0);              // the warm-up sample is dropped
    // Download is (501000 - 251000) * 8 bits / 2 s = 1.0 Mbps; upload is (126000 - 1000) * 8 / 2 s
    // = 0.5 Mbps.
    const TrafficStats third = sample(501000, 126000, 2000);
    EXPECT_DOUBLE_EQ(third.dlMbps, 1.0);  // 250000 bytes in 2 s
    EXPECT_DOUBLE_EQ(third.ulMbps, 0.5);
    EXPECT_DOUBLE_EQ(third.peakDlMbps, 1.0);
    EXPECT_EQ(third.conns, 4);  // kept from the last reply that had it
    // Both counters fall below their last values, so no difference can be measured and the reply's
    // own 3.5 and 1.5 are taken.
    const TrafficStats reset = sample(10, 10, 2000);
    EXPECT_DOUBLE_EQ(reset.dlMbps, 3.5);
    EXPECT_DOUBLE_EQ(reset.ulMbps, 1.5);
    EXPECT_DOUBLE_EQ(reset.peakDlMbps, 1.0) << "peaks move only on measured samples";
    EXPECT_DOUBLE_EQ(sample(20, 20, 100).dlMbps, 3.5) << "under 500 ms";
}

// Connections and DNS asked for, nothing carried: the data plane stalls.
constexpr const char* kStalled[] = {
    R"({"running":true,"conns":20,"dnsQ":20,"tcpFwd":20,"rx":100,"tx":100})",
    R"({"running":true,"conns":20,"dnsQ":40,"tcpFwd":40,"rx":100,"tx":100})",
    R"({"running":true,"conns":20,"dnsQ":60,"tcpFwd":60,"rx":100,"tx":100})",
    R"({"running":true,"conns":20,"dnsQ":80,"tcpFwd":80,"rx":100,"tx":100})",
    R"({"running":true,"conns":20,"dnsQ":100,"tcpFwd":100,"rx":100,"tx":100})",
};

TEST(StatsHealth, AStallFailsOverOnceAtItsThirdAnalysis) {
    HealthFixture f;
    f.analyse(kStalled[0]);
    f.analyse(kStalled[1]);
    EXPECT_TRUE(f.penalties.isEmpty());
    f.analyse(kStalled[2]);
    EXPECT_EQ(f.penalties, QStringList{"data plane stall: rx/tx not growing"});
    f.analyse(kStalled[3]);
    f.analyse(kStalled[4]);
    // Five analyses give a count of 5, so the first one counts too, and the count keeps rising
    // after the penalty at 3.
    EXPECT_EQ(f.health.stallCount(), 5);
    EXPECT_EQ(f.penalties.size(), 1) << "a stall acts once";

    // Traffic that moves ends the stall.
    HealthFixture g;
    g.analyse(kStalled[0]);
    g.analyse(kStalled[1]);
    // The jump of rx from 100 to 900000 clears the count of 2. The next two replies raise it to 2
    // again, one short of acting, although five analyses have run.
    g.analyse(R"({"running":true,"conns":20,"dnsQ":60,"tcpFwd":60,"rx":900000,"tx":100})");
    g.analyse(kStalled[3]);
    g.analyse(kStalled[4]);
    EXPECT_EQ(g.health.stallCount(), 2);
    EXPECT_TRUE(g.penalties.isEmpty());
}

TEST(StatsHealth, AManualNodeIsNeverFailedOverAndTunPressureIsNoStall) {
    HealthFixture f;
    // Without auto mode the stall is still detected, but a log entry holding the reason takes the
    // place of the failover request.
    f.list.autoMode = false;
    for (const char* s : kStalled)
        f.analyse(s);
    EXPECT_TRUE(f.penalties.isEmpty());
    EXPECT_TRUE(f.log.has(R"("phase":"node_penalty_suppressed","reason":"manual_node_failover_paused")"));
    EXPECT_TRUE(f.log.has(R"("penaltyReason":"data plane stall: rx/tx not growing","selectedTag":"hk-1","mode":"manual_node")"));

    HealthFixture g;
    for (const char* s : kStalled) {
        QString text = QString::fromLatin1(s);
        // The counters stay those that cause a failover above, so the added flag alone makes the
        // difference. It is sent as the text "1", which reads as true.
        text.replace("\"running\":true", "\"running\":true,\"tunUnderPressure\":\"1\"");
        g.analyse(text.toLatin1().constData());
    }
    EXPECT_TRUE(g.penalties.isEmpty());
}

// A granted call is also recorded: its time starts the wait for the next tag. Tag a stays refused
// even after 60 s, so waiting does not make a repeat acceptable. Tag c is refused 29,999 ms after
// b and granted at exactly 30,000 ms, so the bound is inclusive and a refused call does not
// restart the wait.
TEST(StatsHealth, PenaltiesNeverRepeatATagAndKeep30sApart) {
    HealthFixture f;
    EXPECT_FALSE(f.health.penaltyAllowed(""));
    EXPECT_TRUE(f.health.penaltyAllowed("a"));
    f.clock.advance(60'000);
    EXPECT_FALSE(f.health.penaltyAllowed("a"));
    EXPECT_TRUE(f.health.penaltyAllowed("b"));
    f.clock.advance(29'999);
    EXPECT_FALSE(f.health.penaltyAllowed("c"));
    f.clock.advance(1);
    EXPECT_TRUE(f.health.penaltyAllowed("c"));
}

TEST(StatsHealth, GrowingDialErrorsGoToTheRightRecovery) {
    struct Case {
        bool tun;
        const char* second;  // after a baseline of {"dialErr":0,...}
        int penalties, rebuilds, egressStops;
    };
    // The refused-connection case needs the raw string delimiter j, because its text contains a
    // closing parenthesis followed by a quote, which would end a plain raw string early.
    const Case cases[] = {
        // TUN asks for DNS but no TCP gets through, dials time out: the local pipeline is rebuilt.
        {true, R"({"running":true,"dialErr":5,"lastErr":"dial timeout","dnsQ":4})", 0, 1, 0},
        // TUN without a route out: the session stops, the node is not blamed.
        {true, R"({"running":true,"dialErr":5,"lastErr":"connect: Network is unreachable"})", 0, 0, 1},
        // Proxy mode, a node whose dials time out with nothing carried: fail over.
        {false, R"({"running":true,"dialErr":5,"lastErr":"dial timeout"})", 1, 0, 0},
        // A killed node refuses every dial: fail over too.
        {false,
         R"j({"running":true,"dialErr":5,"lastErr":"ovra2 connect: Connection refused (os error 111)"})j", 1,
         0, 0},
        // Two failed dials are noise.
        {false, R"({"running":true,"dialErr":2,"lastErr":"dial timeout"})", 0, 0, 0},
        // An AnyTLS failure while an ovra2 node is selected says nothing about it.
        {false, R"({"running":true,"dialErr":5,"lastErr":"anytls_landing_tls_failed"})", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        HealthFixture f;
        f.tun = c.tun;
        f.analyse(R"({"running":true,"dialErr":0})");
        f.analyse(c.second);
        EXPECT_EQ(f.penalties.size(), c.penalties);
        EXPECT_EQ(f.rebuilds.size(), c.rebuilds);
        EXPECT_EQ(f.egressStops.size(), c.egressStops);
        if (c.rebuilds) {
            EXPECT_EQ(f.rebuilds[0], "dialErr=5 lastErr=dial timeout");
        }
        // A failed EXPECT_EQ does not end the test, so the emptiness check keeps the index off an
        // empty list.
        if (c.penalties && !f.penalties.empty()) {
            EXPECT_EQ(f.penalties[0], boost::json::parse(c.second).at("lastErr").as_string().c_str());
        }
    }
}

TEST(StatsHealth, FirstByteStallBurstsFailAnOvraNodeOver) {
    HealthFixture f;
    f.analyse(R"({"running":true,"firstByteStall":0})");
    f.analyse(R"({"running":true,"firstByteStall":4,"lastFirstByteStall":"reverse-mux stall"})");
    // The +4 is the growth since the baseline reply, 4 - 0, not the running total.
    EXPECT_EQ(f.penalties, QStringList{"ovra2 first-byte stall burst: +4"});
    EXPECT_TRUE(f.log.has("Ovra2 reverse-mux stall: firstByteStall=4 last=reverse-mux stall Δstall=4"));
}

TEST(StatsHealth, MemoryFiguresArePublishedOnlyWhenTheyMove) {
    HealthFixture f;
    auto figures = [&f](const char* text) { return f.health.updateMemoryFigures(json::parse(text).as_object()); };
    EXPECT_FALSE(figures(R"({})").has_value());
    EXPECT_EQ(figures(R"({"physFootprint":"41.2","peakMB":50,"availMB":900})"), (MemoryFigures{41.2, 50, 900}));
    // Shifts of 0.05 in the footprint and 0.5 in the available memory are held back, while the
    // step from 900 to 901 below is published.
    EXPECT_FALSE(figures(R"({"physFootprint":41.25,"peakMB":50,"availMB":900.5})").has_value());
    EXPECT_TRUE(figures(R"({"physFootprint":41.2,"peakMB":50,"availMB":901})").has_value());
}

}  // namespace
}  // namespace brenlow::connection
