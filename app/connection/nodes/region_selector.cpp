/*
 * Holds the scoring and timing behind automatic node choice within one region. A zero-delay timer
 * starts the first round through the runRound_ callback; the round picks tags here, feeds their
 * results into the per-node statistics and then asks for the next probe, which leads back to the
 * callback. The public round fields are shared with the callback's owner and steer the delay
 * between rounds. Disposal cancels the timers and raises the generation, so a round still waiting
 * can tell that its result is stale.
 */
#include "connection/nodes/region_selector.hpp"

#include <algorithm>
#include <cmath>

namespace brenlow::connection {

using namespace foundation;

namespace {
constexpr qint64 kUnknownScore = 1073741824;
constexpr std::size_t kWindow = 5;
}  // namespace

// A failure resets the success streak but leaves the average alone, so timeouts never distort it.
// The first success sets the average and later ones weigh 30 percent: 100 ms followed by 200 ms
// gives 70 + 60 = 130.
void NodeProbeStats::addSample(qint64 ms) {
    samples.push_back(ms);
    if (samples.size() > kWindow) samples.erase(samples.begin());
    if (ms < 1) {
        succ = 0;
        ++fail;
        return;
    }
    ++succ;
    fail = 0;
    ewma = ewma ? *ewma * 0.7 + static_cast<double>(ms) * 0.3 : static_cast<double>(ms);
}

qint64 NodeProbeStats::last() const {
    return samples.empty() ? -1 : samples.back();
}

// A single failure is tolerated once an average exists; a second in a row makes the node unusable
// until it answers again.
bool NodeProbeStats::usable() const {
    return last() > 0 || (fail < 2 && ewma.has_value());
}

qint64 NodeProbeStats::score() const {
    if (!usable()) return kUnknownScore;
    return ewma ? std::llround(*ewma) : last();
}

double NodeProbeStats::successRatio() const {
    if (samples.empty()) return 1.0;
    const auto ok = std::count_if(samples.begin(), samples.end(), [](qint64 ms) { return ms > 0; });
    return static_cast<double>(ok) / static_cast<double>(samples.size());
}

// Three successes in five samples give exactly 0.6 and pass, two in three pass, and one in two
// does not. The ratio covers the stored window, while usable looks at the latest streak.
bool NodeProbeStats::eligible() const {
    return successRatio() >= 0.6 && usable();
}

QString NodeProbeStats::describe() const {
    const QString e =
        ewma ? QString::number(std::llround(*ewma)) + QStringLiteral("ms") : QStringLiteral("-");
    return tag + QStringLiteral("[last=%1ms succ=%2 fail=%3 ewma=%4]").arg(last()).arg(succ).arg(fail).arg(e);
}

RegionSelector::RegionSelector(Clock& clock, LogService& log, SelectionCaches& store,
                               const ConnectionView& connection, QString region, QStringList groupTags,
                               RunRound runRound, Settings settings)
    : clock_(clock),
      log_(log),
      store_(store),
      connection_(connection),
      region_(std::move(region)),
      groupTags_(std::move(groupTags)),
      runRound_(std::move(runRound)),
      settings_(settings) {
    // Each entry is seeded with its tag, because stats() would otherwise create a default entry
    // whose description has no name.
    for (const auto& t : groupTags_)
        stats_.insert(t, NodeProbeStats{t, {}, std::nullopt, 0, 0});
    log_.logInfo(
        QStringLiteral("RegionAuto"),
        QStringLiteral("ctor region=%1 groupTags=%2 window=5 interval=60s adaptive=3-5m "
                       "policy=regionLocked(gain≥max(20ms,15%)+confirm2)")
            .arg(region_, QLatin1Char('[') + groupTags_.join(QStringLiteral(", ")) + QLatin1Char(']')));
    if (groupTags_.size() >= 2) {
        // The first round is left to a timer so that the owner can store the new selector first;
        // its callback compares the stored pointer with the selector that calls.
        firstRoundTimer_ = clock_.startTimer(0, [this] {
            if (disposed_) return;
            cursor = store_.loadRegionProbeCursor(region_).value_or(0);
            runIfAlive();
        });
    } else {
        log_.logInfo(QStringLiteral("RegionAuto"),
                     QStringLiteral("region=%1 has %2 node(s) only, probe disabled")
                         .arg(region_)
                         .arg(groupTags_.size()));
    }
}

RegionSelector::~RegionSelector() {
    // The timer callbacks capture this, so none may stay armed once the object is gone.
    probeTimer_.cancel();
    retryTimer_.cancel();
    firstRoundTimer_.cancel();
}

void RegionSelector::log(LogLevel level, const QString& text) {
    log_.log(level, QStringLiteral("RegionAuto"), text);
}

void RegionSelector::runIfAlive() {
    if (disposed_ || groupTags_.size() < 2) return;
    runRound_(*this);
}

void RegionSelector::allowImmediateSwitch() {
    immediateAllowed = true;
    log(LogLevel::info,
        QStringLiteral("region=%1 allowImmediateSwitchOnFirstProbe=true (user just locked region)")
            .arg(region_));
    stableRounds = 0;
    scheduleNextProbe(QStringLiteral("immediate_switch_allowed"));
}

// The base interval holds until three rounds in a row were stable and nothing is failing or
// awaiting an immediate switch. With the default settings the delay then grows from 60 seconds to
// 5 minutes when idle or 3 minutes when busy. An unknown app state does not count as idle by
// itself; traffic below 0.2 does.
qint64 RegionSelector::nextProbeDelayMs() const {
    if (immediateAllowed || consecutiveAllFail > 0 || stableRounds < 3) return settings_.intervalMs;
    const auto resumed = connection_.appResumed();
    const bool idle = (resumed.has_value() && !*resumed) || connection_.trafficMbps() < 0.2;
    return idle ? settings_.idleIntervalMs : settings_.busyIntervalMs;
}

void RegionSelector::scheduleNextProbe(const QString& reason) {
    if (disposed_ || groupTags_.size() < 2) return;
    // Cancelling first keeps a single periodic probe pending, however often this is called.
    probeTimer_.cancel();
    const qint64 delay = nextProbeDelayMs();
    log(LogLevel::debug, QStringLiteral("region=%1 schedule next probe in %2s reason=%3 stableRounds=%4")
                             .arg(region_)
                             .arg(delay / 1000)
                             .arg(reason)
                             .arg(stableRounds));
    probeTimer_ = clock_.startTimer(delay, [this] { runIfAlive(); });
}

void RegionSelector::scheduleEmptyResultRetry(int round) {
    // One retry is allowed per run of empty answers; the count is reset by the round that gets a
    // non-empty one.
    if (disposed_ || emptyRetries >= 1) return;
    ++emptyRetries;
    retryTimer_.cancel();
    log(LogLevel::warn, QStringLiteral("region=%1 round=%2 scheduling empty-result retry #%3 in %4s")
                            .arg(region_)
                            .arg(round)
                            .arg(emptyRetries)
                            .arg(settings_.emptyRetryMs / 1000));
    retryTimer_ = clock_.startTimer(settings_.emptyRetryMs, [this] { runIfAlive(); });
}

// With more than three valid tags, the slots go to the selected node, then to the lowest known
// latencies, and the rotating cursor fills what is left. The stable sort keeps list order between
// equal latencies.
QStringList RegionSelector::pickProbeTags(const QStringList& valid, const std::vector<ServerNode>& nodes,
                                          const QString& selectedTag) {
    if (valid.size() <= 3) return valid;
    QStringList picked;
    const auto add = [&](const QString& t) {
        if (picked.size() < 3 && !picked.contains(t)) picked << t;
    };
    if (valid.contains(selectedTag)) add(selectedTag);
    std::vector<std::pair<qint64, QString>> cached;
    for (const auto& n : nodes)
        if (valid.contains(n.name) && n.status == NodeStatus::ok && n.latencyMs > 0)
            cached.push_back({n.latencyMs, n.name});
    std::stable_sort(cached.begin(), cached.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [ms, t] : cached)
        add(t);
    const int size = static_cast<int>(valid.size());
    // The remainder keeps the sign in C++, so a negative stored cursor is shifted into range: -1
    // with five tags gives 4.
    const int start = ((cursor % size) + size) % size;
    for (int i = 0; i < size; ++i)
        add(valid[(start + i) % size]);
    cursor = (cursor + 1) % size;
    store_.saveRegionProbeCursor(region_, cursor);
    return picked;
}

void RegionSelector::dispose() {
    if (disposed_) return;
    disposed_ = true;
    ++generation_;
    probeTimer_.cancel();
    retryTimer_.cancel();
    firstRoundTimer_.cancel();
    log(LogLevel::info, QStringLiteral("dispose region=%1 after %2 probe rounds").arg(region_).arg(rounds));
}

}  // namespace brenlow::connection
