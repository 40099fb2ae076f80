/*
 * Runs a self-renewing timer whose ticks each await one statistics read, feed it to the health
 * object and publish the resulting speeds by signal. A full read also drives the memory figures,
 * the log copy and the analysis, while a light read updates the speeds alone. A stop, restart or
 * destruction can come while a read is out, so a reply counts only if generation, epoch and
 * connection still match.
 */
#include "connection/stats/stats_poller.hpp"

namespace brenlow::connection {

namespace json = boost::json;
using foundation::Task;

// An unset, unparsable, zero or negative value leaves the default of 15000 ms; "500" gives 500.
StatsPollSettings StatsPollSettings::fromEnvironment() {
    StatsPollSettings s;
    bool ok = false;
    const qint64 ms = qEnvironmentVariable("BRENLOW_STATS_ANALYSIS_MS").toLongLong(&ok);
    if (ok && ms > 0) s.fullAnalysisMs = ms;
    return s;
}

StatsPoller::StatsPoller(CoreApiClient& api, foundation::Clock& clock, foundation::LogService& log,
                         StatsPollHooks hooks, StatsHealthHooks healthHooks, StatsPollSettings settings)
    : api_(api),
      clock_(clock),
      log_(log),
      hooks_(std::move(hooks)),
      settings_(settings),
      health_(clock, log, std::move(healthHooks)) {}

StatsPoller::~StatsPoller() {
    *alive_ = false;
    timer_.cancel();
}

void StatsPoller::publishTraffic(const TrafficStats& stats) {
    traffic_ = stats;
    emit trafficStatsChanged(traffic_);
}

void StatsPoller::stopStatsPolling(bool resetTraffic) {
    // A read still out now belongs to an old generation and will not clear busy_, so that happens
    // here.
    ++generation_;
    timer_.cancel();
    busy_ = false;
    if (resetTraffic) publishTraffic({});
}

void StatsPoller::startStatsPolling() {
    stopStatsPolling(false);
    ++generation_;
    health_.reset();
    lastFullAt_.reset();
    publishTraffic({});
    scheduleTick();
    statsTick(true);
}

void StatsPoller::scheduleTick() {
    const int generation = generation_;
    timer_ = clock_.startTimer(2000, [this, generation] {
        if (generation != generation_) return;
        // Re-arms before the tick runs, so a stop made during the tick cancels the new timer too.
        scheduleTick();
        statsTick(false);
    });
}

Task<void> StatsPoller::statsTick(bool forced) {
    if (busy_ || !hooks_.isConnected || !hooks_.isConnected()) co_return;
    busy_ = true;
    const std::weak_ptr<bool> alive = alive_;
    const int epoch = hooks_.connectEpoch ? hooks_.connectEpoch() : 0;
    const int generation = generation_;
    auto current = [this, alive, epoch, generation] {
        return !alive.expired() && generation == generation_ &&
               (hooks_.connectEpoch ? hooks_.connectEpoch() : 0) == epoch && hooks_.isConnected();
    };

    const bool full =
        forced || !lastFullAt_ || clock_.monotonicMs() - *lastFullAt_ >= settings_.fullAnalysisMs;
    if (full) {
        auto reading = api_.getStats(3000);
        const auto stats = co_await reading;
        // Returns before any member is touched, busy_ included, because the poller no longer
        // exists.
        if (alive.expired()) co_return;
        if (current() && stats) {
            // Set only on a usable reply, so a failed full read is tried again at the next tick.
            lastFullAt_ = clock_.monotonicMs();
            pollCoreStats(*stats, epoch, generation);
        }
    } else {
        auto reading = api_.getStatsLight();
        const auto stats = co_await reading;
        if (alive.expired()) co_return;
        if (current() && stats) publishTraffic(health_.updateTrafficStats(*stats));
    }
    if (generation == generation_) busy_ = false;
}

void StatsPoller::pollCoreStats(const json::object& stats, int epoch, int generation) {
    const int count = health_.countAnalysis();
    if (auto figures = health_.updateMemoryFigures(stats)) emit memoryFiguresChanged(*figures);
    if (count % 4 == 1 && hooks_.pollCoreLogs) hooks_.pollCoreLogs();
    // The signal and the hook above can stop or restart the poll, so this is checked again before
    // the sample is taken.
    if (generation != generation_ || (hooks_.connectEpoch ? hooks_.connectEpoch() : 0) != epoch ||
        !hooks_.isConnected())
        return;
    const TrafficStats sample = health_.updateTrafficStats(stats);
    publishTraffic(sample);
    health_.analyse(stats, sample);
}

}  // namespace brenlow::connection

#include "moc_stats_poller.cpp"
