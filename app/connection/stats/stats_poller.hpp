#pragma once
// The statistics poll of a connection: a 2 s tick that reads tessel's /stats for the speed
// figures and, at most every 15 s (the settings' pace), runs the full health analysis. Each start
// and stop raises the generation, so a reply that arrives after a stop, a restart or a new
// connect changes nothing. The connection controller owns it and says whether the connection of
// an epoch is still up.

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

#include "connection/tessel/core_api_client.hpp"
#include "connection/stats/stats_health.hpp"
#include "connection/ports/traffic_stats.hpp"
#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "foundation/task.hpp"

namespace brenlow::connection {

struct StatsPollHooks {
    // The connection is connected now.
    std::function<bool()> isConnected;
    std::function<int()> connectEpoch;
    // Copies new tessel log lines into the app log (first and every fourth analysis).
    std::function<void()> pollCoreLogs;
};

struct StatsPollSettings {
    // The least time between two full analyses.
    qint64 fullAnalysisMs = 15'000;

    // BRENLOW_STATS_ANALYSIS_MS overrides the pace (tests that must see a failover soon).
    static StatsPollSettings fromEnvironment();
};

class StatsPoller : public QObject {
    Q_OBJECT
  public:
    StatsPoller(CoreApiClient& api, foundation::Clock& clock, foundation::LogService& log,
                StatsPollHooks hooks, StatsHealthHooks healthHooks, StatsPollSettings settings = {});
    ~StatsPoller() override;

    void startStatsPolling();
    void stopStatsPolling(bool resetTraffic = true);
    foundation::Task<void> statsTick(bool forced);

    const TrafficStats& traffic() const { return traffic_; }
    const MemoryFigures& memory() const { return health_.memory(); }
    int statsGeneration() const { return generation_; }
    bool running() const { return timer_.active(); }
    // A tick's read is out.
    bool tickRunning() const { return busy_; }
    StatsHealth& health() { return health_; }

  signals:
    void trafficStatsChanged(const brenlow::connection::TrafficStats& stats);
    void memoryFiguresChanged(const brenlow::connection::MemoryFigures& figures);

  private:
    void scheduleTick();
    void publishTraffic(const TrafficStats& stats);
    void pollCoreStats(const boost::json::object& stats, int epoch, int generation);

    CoreApiClient& api_;
    foundation::Clock& clock_;
    foundation::LogService& log_;
    StatsPollHooks hooks_;
    StatsPollSettings settings_;
    StatsHealth health_;
    TrafficStats traffic_;
    int generation_ = 0;
    bool busy_ = false;
    std::optional<qint64> lastFullAt_;
    foundation::TimerHandle timer_;
    // Ticks that outlive the poller see it gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brenlow::connection
