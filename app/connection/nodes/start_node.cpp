/*
 * Decides, without I/O or shared state, which nodes a start may use and which one it tries.
 * buildStartPool narrows the node list to a pool, chooses up to six nodes worth probing and sets
 * the flags that tell the caller whether to probe. The caller then passes the pool and the probe
 * results to pickStartTag, which walks a fixed ladder and returns at the first rung that names a
 * node. Both steps share the ranking helper and the usable latency band, so a cached value outside
 * 10 to 800 ms counts as unknown in both.
 */
#include "connection/nodes/start_node.hpp"

#include <algorithm>

namespace brenlow::connection {

namespace json = boost::json;
using foundation::NodeStatus;
using foundation::nodeTypeOf;

namespace {

json::value nodeJs(const QString& s) {
    return json::value(s.toStdString());
}

// Keeps "no entry" apart from a stored zero or negative value, which callers judge by their own
// rule.
std::optional<qint64> lookup(const LatencyMap& map, const QString& tag) {
    const auto it = map.find(tag);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

// An empty list gives 0, so the callers' "at most one type" test also holds for it.
int distinctTypes(const std::vector<ServerNode>& nodes) {
    QSet<QString> types;
    for (const auto& n : nodes)
        types.insert(nodeTypeOf(n));
    return static_cast<int>(types.size());
}

// Known values first by value, unknown ones last; ties keep the list order.
std::vector<ServerNode> rankBy(const std::vector<ServerNode>& nodes, const LatencyMap& values,
                               bool (*counts)(qint64)) {
    // A value that `counts` rejects is handled like a missing one. With the cached band, A 5, B
    // 120 and C 40 rank as C, B, A.
    auto key = [&](const ServerNode& n) -> std::optional<qint64> {
        const auto v = lookup(values, n.name);
        if (v && counts(*v)) return v;
        return std::nullopt;
    };
    std::vector<ServerNode> out = nodes;
    // Two unknown nodes compare as equal, and the stable sort then leaves them in list order; a
    // plain sort could shuffle them and change which node is picked.
    std::stable_sort(out.begin(), out.end(), [&](const ServerNode& a, const ServerNode& b) {
        const auto ka = key(a), kb = key(b);
        if (ka && kb) return *ka < *kb;
        return ka.has_value() && !kb.has_value();
    });
    return out;
}

// The rule for pre-rank results: a positive time is accepted with no upper bound, unlike the
// cached band.
bool aboveZero(qint64 v) {
    return v > 0;
}
bool usable(qint64 v) {
    return isUsableCachedLatency(v);
}

bool hasTag(const std::vector<ServerNode>& nodes, const QString& tag) {
    return std::any_of(nodes.begin(), nodes.end(), [&](const ServerNode& n) { return n.name == tag; });
}

}  // namespace

// Boost.JSON objects keep insertion order, so the order of these assignments is the order in the
// log.
json::object StartDecision::toJson() const {
    json::object o;
    o["chosen"] = nodeJs(chosen);
    o["priority"] = nodeJs(priority);
    o["preRankEligible"] = preRankEligible;
    if (excludeTags) {
        json::array tags;
        for (const auto& t : *excludeTags)
            tags.push_back(nodeJs(t));
        o["excludeTags"] = std::move(tags);
    }
    o["candidateCount"] = candidateCount;
    o["candidates"] = candidates;
    if (winnerMs) o["winnerMs"] = *winnerMs;
    return o;
}

json::array candidateSummaries(const std::vector<ServerNode>& nodes, const LatencyMap& cache,
                               const LatencyMap& preRank, const QStringList& excluded) {
    json::array out;
    for (std::size_t i = 0; i < nodes.size() && i < 5; ++i) {
        const auto& n = nodes[i];
        json::object o;
        o["tag"] = nodeJs(n.name);
        o["type"] = nodeJs(nodeTypeOf(n));
        o["region"] = nodeJs(n.region);
        // The raw cached value is reported even when it lies outside the usable band.
        if (const auto c = lookup(cache, n.name)) o["cachedMs"] = *c;
        if (const auto p = lookup(preRank, n.name)) o["preRankMs"] = *p;
        if (excluded.contains(n.name)) o["excluded"] = true;
        out.push_back(std::move(o));
    }
    return out;
}

// Fills the six places in passes of falling priority: one node per region, the fastest cached
// ones, further nodes of those regions, then whatever is left. Moving a pass changes which nodes
// get probed when the pool is large.
std::vector<ServerNode> preRankCandidatesOf(const std::vector<ServerNode>& poolNodes,
                                            const LatencyMap& cache) {
    std::vector<ServerNode> source;
    for (const auto& n : poolNodes)
        if (foundation::isOvraFamily(n) || foundation::isAnyTlsNode(n)) source.push_back(n);
    // A pool without nodes of the preferred kinds is probed as it is, so a non-empty pool always
    // yields candidates.
    if (source.empty()) source = poolNodes;

    std::vector<ServerNode> out;
    QSet<QString> taken;
    // Each pass goes through here, so the cap and the check for repeated names hold across passes
    // and a node keeps the place it got first.
    auto add = [&](const ServerNode& n) {
        if (out.size() >= 6 || taken.contains(n.name)) return;
        taken.insert(n.name);
        out.push_back(n);
    };
    for (const auto& region : autoPoolRegions()) {
        for (const auto& n : source) {
            if (n.region != region) continue;
            add(n);
            break;
        }
    }
    std::vector<ServerNode> cached;
    for (const auto& n : source)
        if (const auto c = lookup(cache, n.name); c && isUsableCachedLatency(*c)) cached.push_back(n);
    cached = rankBy(cached, cache, &usable);
    // Looks at the three fastest cached nodes, including ones already taken. With 40, 60, 90 and
    // 100 ms, the 100 ms node has to wait for a later pass.
    for (std::size_t i = 0; i < cached.size() && i < 3; ++i)
        add(cached[i]);
    // The first node of each region is passed over because the first pass has already offered it.
    for (const auto& region : autoPoolRegions()) {
        bool first = true;
        for (const auto& n : source) {
            if (n.region != region) continue;
            if (!std::exchange(first, false)) add(n);
        }
    }
    for (const auto& n : source)
        add(n);
    return out;
}

StartPool buildStartPool(const LatencyMap& cache, const std::optional<QString>& winner,
                         const std::vector<ServerNode>& nodes) {
    StartPool pool;
    pool.poolNodes = globalAutoPool(nodes);
    pool.preRankFairEligible = distinctTypes(pool.poolNodes) <= 1;
    pool.preRankCandidates = preRankCandidatesOf(pool.poolNodes, cache);
    for (const auto& n : pool.preRankCandidates)
        pool.preRankTags.insert(n.name);
    pool.needsPreRank = pool.preRankFairEligible || !pool.preRankTags.isEmpty();

    // The winner is looked up among nodes with a usable cached latency, or in the whole pool when
    // there are none. A winner cached at 900 ms beside a node at 50 ms therefore counts as not in
    // the pool.
    std::vector<ServerNode> reference;
    for (const auto& n : pool.poolNodes)
        if (const auto c = lookup(cache, n.name); c && isUsableCachedLatency(*c)) reference.push_back(n);
    const bool hasUsableCache = !reference.empty();
    if (reference.empty()) reference = pool.poolNodes;

    pool.winnerInPool = winner && hasTag(reference, *winner);
    pool.needsCacheColdAssist = !pool.winnerInPool && !hasUsableCache;
    pool.needsStaleCacheGuard = !pool.winnerInPool;
    // Cold assist implies the guard, so this is true exactly when winnerInPool is false; the
    // caller uses the cold flag to name the reason.
    pool.shouldPreRank = pool.needsCacheColdAssist || pool.needsStaleCacheGuard;
    return pool;
}

// Rungs in order: manual tag, winner, preferred pre-rank, cached latency, pre-rank, previous tag,
// first node. `chosen` stays empty just for an empty pool or when every node is excluded.
StartDecision pickStartTag(const StartPickInput& in) {
    StartDecision d;
    if (in.poolNodes.empty()) {
        d.priority = QStringLiteral("empty_pool");
        return d;
    }
    std::vector<ServerNode> eligible;
    for (const auto& n : in.poolNodes)
        if (!in.excluded.contains(n.name)) eligible.push_back(n);
    std::vector<ServerNode> healthy;
    for (const auto& n : eligible)
        if (n.status != NodeStatus::fail && n.status != NodeStatus::timeout) healthy.push_back(n);
    // When every eligible node is marked failed or timed out, they are all used anyway, so a start
    // still has something to try.
    if (healthy.empty()) healthy = eligible;

    d.preRankEligible = in.preRankEligibleHint || distinctTypes(healthy) <= 1;
    d.candidates = candidateSummaries(eligible, in.cache, in.preRank, in.excluded);
    if (eligible.empty()) {
        d.priority = QStringLiteral("all_excluded");
        d.excludeTags = in.excluded;
        return d;
    }
    // Counts every eligible node, failed ones included, while the logged summaries stop at five.
    d.candidateCount = static_cast<int>(eligible.size());

    // Fills the shared decision and returns a copy, so the fields set above travel with whichever
    // rung wins.
    auto choose = [&](const QString& tag, const char* priority, std::optional<qint64> ms = std::nullopt) {
        d.chosen = tag;
        d.priority = QLatin1String(priority);
        d.winnerMs = ms;
        return d;
    };
    auto byPreRank = [&]() -> std::optional<StartDecision> {
        // Ranking puts positive results first, so looking at the front node is enough to tell
        // whether there are any. `healthy` cannot be empty after the all_excluded return above.
        const auto ranked = rankBy(healthy, in.preRank, &aboveZero);
        const auto v = lookup(in.preRank, ranked.front().name);
        if (!v || *v <= 0) return std::nullopt;
        d.preRankEligible = true;
        return choose(ranked.front().name, "pre_rank", *v);
    };

    if (!in.manualTag.isEmpty() && hasTag(healthy, in.manualTag))
        return choose(in.manualTag, "recent_manual_switch");
    if (in.winner && hasTag(healthy, *in.winner)) {
        const auto ms = lookup(in.cache, *in.winner);
        const bool trusted = ms && isUsableCachedLatency(*ms);
        // The cached value selects the label: 120 ms logs "cached_winner", while 900 ms or no
        // entry logs the other one, with -1 standing for no entry.
        return choose(*in.winner, trusted ? "cached_winner" : "cached_winner_verified", ms.value_or(-1));
    }
    if (in.preferPreRank && d.preRankEligible)
        if (auto r = byPreRank()) return *r;
    {
        // With A cached at 5 ms and B at 120 ms, B ranks first and is chosen; if no value is in
        // the band, the ladder moves on.
        const auto ranked = rankBy(healthy, in.cache, &usable);
        const auto v = lookup(in.cache, ranked.front().name);
        if (v && isUsableCachedLatency(*v)) return choose(ranked.front().name, "cached_latency", *v);
    }
    // Reached when the cache had no usable value, so pre-rank results still count even if the
    // caller did not prefer them.
    if (d.preRankEligible)
        if (auto r = byPreRank()) return *r;
    if (!in.previousTag.isEmpty() && hasTag(healthy, in.previousTag))
        return choose(in.previousTag, "previous_selected");
    return choose(healthy.front().name, "first_candidate");
}

}  // namespace brenlow::connection
