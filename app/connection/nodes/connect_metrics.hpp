#pragma once
// What one connect measured and how it chose its node: logged once under "ConnectTrace" when the
// connect succeeds, and summarised for the latency check's selection-quality event.

#include <QString>

#include <boost/json/object.hpp>

namespace brenlow::connection {

struct ConnectMetrics {
    qint64 startMonotonicMs = 0;  // the stopwatch
    qint64 startEpochMs = 0;
    qint64 configReadyMs = -1;
    qint64 winnerChosenMs = -1;
    qint64 preRankDoneMs = -1;
    qint64 tunnelUpMs = -1;
    QString startTag;
    QString finalTag;
    bool cacheHit = false;
    QString pathKind = QStringLiteral("unknown");
    QString startDecisionPriority = QStringLiteral("unknown");
    qint64 nodeCount = -1;
    qint64 preRankReachable = -1;
    qint64 preRankBestMs = -1;

    qint64 elapsed(qint64 nowMonotonicMs) const { return nowMonotonicMs - startMonotonicMs; }
    boost::json::object toJson() const;
};

// Empty without metrics.
boost::json::object connectSummary(const ConnectMetrics* metrics, qint64 nowEpochMs);
QString connectPathLabel(const boost::json::object& summary);
qint64 connectTunnelAgeMs(const boost::json::object& summary);

}  // namespace brenlow::connection
