#pragma once
// The health half of the statistics poll: speed samples from tessel's byte counters, memory
// figures, and the full analysis that compares one statistics object with the previous one and
// asks for a node failover, a TUN rebuild or a TUN egress stop. It keeps the state between
// analyses; the poll resets it at every start.

#include <QString>

#include <boost/json/object.hpp>

#include <functional>
#include <optional>

#include "connection/stats/health_rules.hpp"
#include "connection/ports/traffic_stats.hpp"
#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "foundation/node_model.hpp"

namespace brenlow::connection {

// What the analysis asks of the rest of the app.
struct StatsHealthHooks {
    // The engine of the running connection is TUN.
    std::function<bool()> isTun;
    std::function<foundation::NodeListState()> nodeList;
    // Marks the selected node timed out and fails over to another.
    std::function<void(const QString& reason)> requestPenaltyFailover;
    // Rebuilds the TUN pipeline (cool-down and gates are the recovery's own).
    std::function<void(const QString& reason)> requestTunRecovery;
    // Stops the TUN session with an error: the local network has no route out.
    std::function<void(const QString& reason)> requestTunEgressStop;
};

class StatsHealth {
  public:
    StatsHealth(foundation::Clock& clock, foundation::LogService& log, StatsHealthHooks hooks);

    void reset();
    // Adds one sample of the byte counters; the figures to publish.
    TrafficStats updateTrafficStats(const boost::json::object& stats);
    // The new memory figures when they moved enough to be shown again.
    std::optional<MemoryFigures> updateMemoryFigures(const boost::json::object& stats);
    // Counts one full analysis; its number.
    int countAnalysis() { return ++analysisCount_; }
    // Steps after the sample: the diagnostic line, the stall, dial-error and first-byte rules.
    void analyse(const boost::json::object& stats, const TrafficStats& sample);

    const TrafficStats& traffic() const { return traffic_; }
    const MemoryFigures& memory() const { return memory_; }
    int stallCount() const { return stallCount_; }
    int analysisCount() const { return analysisCount_; }

    // Once per tag in a row and at most every 30 s; records the penalty when allowed.
    bool penaltyAllowed(const QString& tag);

  private:
    struct Previous {
        qint64 dnsQ = 0, tcpFwd = 0, udpFwd = 0, pumpIn = 0, pumpOut = 0, rx = 0, tx = 0, dialErr = 0;
        qint64 firstByteStall = 0, poolClosed = 0;
        qint64 poolHits = 0, poolMisses = 0, poolDialErrors = 0, poolDialTimeouts = 0, poolStale = 0,
               poolWakeRefills = 0;
        qint64 pumpDrop = 0, tcpAborted = 0, tunIngressBackpressure = 0, tunTcpWriteBackpressure = 0,
               tunTcpWriteQueueDrops = 0;
        qint64 sniffMissTimeout = 0, sniffMissParse = 0, sniffMissNotProtocol = 0, sniffMissNoSni = 0;
        QString lastErr, lastFirstByteStall;
    };

    bool isManualNodeMode(const foundation::NodeListState& list) const;
    QString selectedNodeType(const foundation::NodeListState& list) const;
    void dataPlaneStall(const boost::json::object& s, const health::Deltas& d, bool running, qint64 conns,
                        bool trafficMoving, const QString& tag, const foundation::NodeListState& list);
    void dialErrors(const boost::json::object& s, const health::Deltas& d, qint64 conns, const QString& tag,
                    const QString& type);

    foundation::Clock& clock_;
    foundation::LogService& log_;
    StatsHealthHooks hooks_;

    int analysisCount_ = 0;
    int stallCount_ = 0;
    Previous prev_;
    qint64 prevRx_ = 0, prevTx_ = 0;
    std::optional<qint64> prevSampleAt_;
    bool warmUp_ = true;
    double peakDl_ = 0, peakUl_ = 0;
    qint64 conns_ = 0;
    bool earlyConfirmed_ = false;
    QString lastSelectedTag_, lastPenalizedTag_;
    std::optional<qint64> lastPenaltyAt_;
    TrafficStats traffic_;
    MemoryFigures memory_;
};

}  // namespace brenlow::connection
