#pragma once
// The start-node choice of a connect, as pure functions: the start pool (the nodes a start may
// use and the few worth a quick TCP pre-rank), and the ladder that names one node from a recent
// manual switch, the remembered fast-path winner, pre-rank results, cached latencies and the
// previous selection. The ladder is asked again, with the tried tags excluded, when a start
// attempt fails. Decisions are logged as they are, so they are JSON objects in a fixed order.

#include <QSet>
#include <QString>
#include <QStringList>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <vector>

#include "connection/nodes/node_selection.hpp"
#include "connection/nodes/selection_caches.hpp"
#include "foundation/node_model.hpp"

namespace brenlow::connection {

using foundation::ServerNode;

// A cached latency that a start may trust: outside this band it is noise or a sick node.
inline bool isUsableCachedLatency(qint64 ms) {
    return ms >= 10 && ms <= 800;
}

struct StartPool {
    std::vector<ServerNode> poolNodes;
    std::vector<ServerNode> preRankCandidates;  // at most 6
    QSet<QString> preRankTags;
    bool preRankFairEligible = false;  // at most one node type: connect times compare fairly
    bool needsPreRank = false;
    bool winnerInPool = false;
    bool needsCacheColdAssist = false;
    bool needsStaleCacheGuard = false;
    bool shouldPreRank = false;
};

struct StartDecision {
    QString chosen;
    QString priority;
    bool preRankEligible = false;
    std::optional<QStringList> excludeTags;  // only with "all_excluded"
    int candidateCount = 0;
    boost::json::array candidates;
    std::optional<qint64> winnerMs;

    boost::json::object toJson() const;
};

// Summaries of the first 5 nodes: tag, type, region, and cachedMs, preRankMs and excluded when
// they apply.
boost::json::array candidateSummaries(const std::vector<ServerNode>& nodes, const LatencyMap& cache,
                                      const LatencyMap& preRank, const QStringList& excluded = {});
inline boost::json::array poolSummary(const std::vector<ServerNode>& nodes, const LatencyMap& cache,
                                      const LatencyMap& preRank = {}) {
    return candidateSummaries(nodes, cache, preRank);
}

StartPool buildStartPool(const LatencyMap& cache, const std::optional<QString>& winner,
                         const std::vector<ServerNode>& nodes);
std::vector<ServerNode> preRankCandidatesOf(const std::vector<ServerNode>& poolNodes,
                                            const LatencyMap& cache);

struct StartPickInput {
    bool preRankEligibleHint = false;
    LatencyMap cache;
    std::optional<QString> winner;
    QStringList excluded;  // in the order they were tried
    QString manualTag;
    std::vector<ServerNode> poolNodes;
    LatencyMap preRank;
    bool preferPreRank = false;
    QString previousTag;
};
StartDecision pickStartTag(const StartPickInput& in);

}  // namespace brenlow::connection
