/*
 * Picks the node a connect starts from. The input's cache, winner and node list become a start
 * pool, which decides whether a short, time-limited probe of a few candidates runs first. The
 * measured latencies, a recent manual switch and the previous tag then go to the ladder in
 * pickStartTag, whose decision is returned together with the pool and the probe results. The probe
 * has to come before the pick, because its outcome decides whether fresh measurements rank ahead
 * of cached ones. Metrics and log events are written along the way.
 */
#include "connection/nodes/start_choice.hpp"

namespace brenlow::connection {

namespace json = boost::json;
using foundation::Task;

namespace {

const QString kFastPathTag = QStringLiteral("FastPath");

json::value choiceJs(const QString& s) {
    return json::value(s.toStdString());
}

}  // namespace

// Rounds up to whole batches: 6 candidates need one round, so 1 x 1400 + 250 = 1650 ms, and 17
// need two, so 3050 ms. Zero candidates leave just the 250 ms margin.
qint64 preRankLimitMs(std::size_t candidates) {
    const auto rounds = static_cast<qint64>((candidates + kPreRankParallel - 1) / kPreRankParallel);
    return rounds * (kTcpProbeLimitMs + kTlsAnswerLimitMs) + 250;
}

// `in` is taken by value because the coroutine suspends at the probe; the ranker, log and clock
// are held by reference and must outlive the task.
Task<StartChoice> chooseStartNode(StartChoiceInput in, PreRanker& ranker, foundation::LogService& log,
                                  foundation::Clock& clock, std::shared_ptr<ConnectMetrics> metrics) {
    StartChoice out;
    out.pool = buildStartPool(in.cache, in.winner, in.nodes);
    const StartPool& pool = out.pool;
    {
        json::object ev;
        ev["phase"] = "global_auto_pool";
        ev["reason"] = "flat_node_list";
        ev["poolSize"] = pool.poolNodes.size();
        ev["pool"] = poolSummary(pool.poolNodes, in.cache);
        log.logEvent(kFastPathTag, ev);
    }

    QString manualTag;
    std::optional<qint64> manualAge;
    if (in.manualSwitch) {
        // Age is measured on the monotonic clock, so a change of wall time cannot stretch or cut
        // the guard. At 19999 ms the manual tag still counts, at 20000 ms it is dropped.
        const qint64 age = clock.monotonicMs() - in.manualSwitch->atMonotonicMs;
        if (age < kManualSwitchGuardMs) {
            manualTag = in.manualSwitch->tag;
            manualAge = age;
        }
    }
    const QString reason =
        pool.needsCacheColdAssist ? QStringLiteral("cache_cold") : QStringLiteral("stale_cache_guard");

    bool ranRound = false;
    if (pool.shouldPreRank && pool.needsPreRank) {
        const std::size_t n = pool.preRankCandidates.size();
        log.logInfo(kFastPathTag, QStringLiteral("quick preRank before pickStartTag (reason=") + reason +
                                      QStringLiteral(", pool=") + QString::number(pool.poolNodes.size()) +
                                      QStringLiteral(", bootstrap=") +
                                      QString::number(pool.preRankTags.size()) + QLatin1Char(')'));
        Task<LatencyMap> run = ranker.runPreRank(pool.preRankCandidates);
        Task<std::optional<LatencyMap>> limited = foundation::withTimeout(clock, run, preRankLimitMs(n));
        // A round that hits the limit yields no value and is treated as an empty map: the connect
        // goes on with nothing reachable instead of failing.
        const std::optional<LatencyMap> results = co_await limited;
        LatencyMap all = results.value_or(LatencyMap{});
        // Keeps results for the pool's own candidates; the logged total below still counts every
        // entry the ranker returned.
        for (const auto& [tag, ms] : all)
            if (pool.preRankTags.contains(tag)) out.preRank[tag] = ms;

        // Best starts at -1 for "none reachable", which is also what the metrics and the log then
        // show. Values of zero or less are failures and do not count.
        qint64 reachable = 0, best = -1;
        QString bestTag;
        for (const auto& [tag, ms] : out.preRank) {
            if (ms <= 0) continue;
            ++reachable;
            if (best < 0 || ms < best) {
                best = ms;
                bestTag = tag;
            }
        }
        metrics->preRankDoneMs = metrics->elapsed(clock.monotonicMs());
        metrics->preRankReachable = reachable;
        metrics->preRankBestMs = best;
        ranRound = true;

        json::object ev;
        ev["phase"] = "cache_cold_pre_rank";
        ev["mode"] = "global_bootstrap_anytls";
        ev["reason"] = choiceJs(reason);
        ev["reachable"] = reachable;
        ev["total"] = all.size();
        ev["pool"] = poolSummary(pool.preRankCandidates, in.cache, out.preRank);
        log.logEvent(kFastPathTag, ev);
        log.logInfo(kFastPathTag, QStringLiteral("cold_pre_rank reason=") + reason + QStringLiteral(" n=") +
                                      QString::number(n) + QStringLiteral(" ok=") +
                                      QString::number(reachable) + QStringLiteral(" top=") +
                                      (bestTag.isEmpty() ? QStringLiteral("-")
                                                         : bestTag + QLatin1Char(' ') +
                                                               QString::number(best) + QStringLiteral("ms")));
    } else if (pool.shouldPreRank) {
        json::object ev;
        ev["phase"] = "cache_cold_skip_pre_rank";
        ev["reason"] = "no_bootstrap_pre_rank_pool";
        ev["pool"] = poolSummary(pool.poolNodes, in.cache);
        log.logEvent(kFastPathTag, ev);
    }
    // Without a round the metrics get the same 0 and -1 as a round that reached nothing, so their
    // fields are set on both paths.
    if (!ranRound) {
        metrics->preRankDoneMs = metrics->elapsed(clock.monotonicMs());
        metrics->preRankReachable = 0;
        metrics->preRankBestMs = -1;
    }

    // One positive measurement is enough to rank fresh results ahead of the cache, provided the
    // winner was not found in the pool.
    bool preferPreRank = false;
    if (!pool.winnerInPool)
        for (const auto& [tag, ms] : out.preRank)
            if (ms > 0) preferPreRank = true;

    StartPickInput pick;
    pick.preRankEligibleHint = pool.needsPreRank;
    pick.cache = in.cache;
    pick.winner = in.winner;
    pick.manualTag = manualTag;
    pick.poolNodes = pool.poolNodes;
    pick.preRank = out.preRank;
    pick.preferPreRank = preferPreRank;
    pick.previousTag = in.previousTag;
    // The excluded list stays empty here, so this first pick considers the whole pool.
    out.decision = pickStartTag(pick);
    out.chosen = out.decision.chosen;

    json::object ev;
    ev["phase"] = "pick_start_tag";
    // Missing tags are logged as empty strings, which keeps these fields present in each event;
    // the manual age appears just when the guard applies.
    ev["cachedWinnerTag"] = choiceJs(in.winner.value_or(QString()));
    ev["prevSelectedTag"] = choiceJs(in.previousTag);
    ev["inMemorySelectedTag"] = choiceJs(in.inMemoryTag);
    ev["persistedLastTag"] = choiceJs(in.persistedTag.value_or(QString()));
    ev["manualTag"] = choiceJs(manualTag);
    if (manualAge) {
        ev["manualAgeMs"] = *manualAge;
        ev["manualGuardMs"] = kManualSwitchGuardMs;
    }
    ev["needsCacheColdAssist"] = pool.needsCacheColdAssist;
    ev["needsStaleCacheGuard"] = pool.needsStaleCacheGuard;
    ev["preRankFairEligible"] = pool.preRankFairEligible;
    ev["decision"] = out.decision.toJson();
    log.logEvent(kFastPathTag, ev);
    co_return out;
}

}  // namespace brenlow::connection
