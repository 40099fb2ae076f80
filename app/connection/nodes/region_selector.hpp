#pragma once
// Keeps a locked region on its best node: probes a few of the region's nodes per round, keeps a
// short latency history per node and lets the node list controller swap to a clearly better one.
// The rounds themselves are the controller's (runRegionProbe); this holds their state and timing.

#include <QHash>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "connection/ports/node_ops_ports.hpp"
#include "connection/nodes/selection_caches.hpp"
#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "foundation/node_model.hpp"

namespace brenlow::connection {

struct NodeProbeStats {
    QString tag;
    std::vector<qint64> samples;  // the newest 5, oldest first; below 1 is a failure
    std::optional<double> ewma;
    int succ = 0;
    int fail = 0;

    void addSample(qint64 ms);
    qint64 last() const;
    bool usable() const;
    // 2^30 when not usable.
    qint64 score() const;
    double successRatio() const;
    bool eligible() const;
    QString describe() const;
};

class RegionSelector {
  public:
    struct Settings {
        qint64 intervalMs = 60000;
        qint64 idleIntervalMs = 300000;
        qint64 busyIntervalMs = 180000;
        qint64 emptyRetryMs = 5000;
    };
    // Runs one round (the controller's runRegionProbe).
    using RunRound = std::function<void(RegionSelector&)>;

    RegionSelector(foundation::Clock& clock, foundation::LogService& log, SelectionCaches& store,
                   const ConnectionView& connection, QString region, QStringList groupTags, RunRound runRound,
                   Settings settings);
    ~RegionSelector();
    RegionSelector(const RegionSelector&) = delete;
    RegionSelector& operator=(const RegionSelector&) = delete;

    void allowImmediateSwitch();
    void scheduleNextProbe(const QString& reason);
    void scheduleEmptyResultRetry(int round);
    QStringList pickProbeTags(const QStringList& validTags, const std::vector<foundation::ServerNode>& nodes,
                              const QString& selectedTag);
    void dispose();
    qint64 nextProbeDelayMs() const;

    const QString& region() const { return region_; }
    const QStringList& groupTags() const { return groupTags_; }
    NodeProbeStats& stats(const QString& tag) { return stats_[tag]; }
    bool disposed() const { return disposed_; }
    int generation() const { return generation_; }

    // Round state, read and written by the controller's rounds.
    bool inFlight = false;
    int consecutiveAllFail = 0;
    bool immediateAllowed = false;
    int rounds = 0;
    int emptyRetries = 0;
    QString pendingBestTag;
    int pendingConfirmations = 0;
    int cursor = 0;
    int stableRounds = 0;

    void cancelRetryTimer() { retryTimer_.cancel(); }
    void raiseStableRounds() { stableRounds = std::min(stableRounds + 1, 1'000'000); }

  private:
    void log(foundation::LogLevel level, const QString& text);
    void runIfAlive();

    foundation::Clock& clock_;
    foundation::LogService& log_;
    SelectionCaches& store_;
    const ConnectionView& connection_;
    QString region_;
    QStringList groupTags_;
    RunRound runRound_;
    Settings settings_;
    QHash<QString, NodeProbeStats> stats_;
    foundation::TimerHandle probeTimer_;
    foundation::TimerHandle retryTimer_;
    foundation::TimerHandle firstRoundTimer_;
    bool disposed_ = false;
    int generation_ = 0;
};

}  // namespace brenlow::connection
