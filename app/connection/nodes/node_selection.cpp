/*
 * Orders nodes by latency, narrows them to the candidates for automatic choice and judges whether
 * a candidate is worth a switch. A caller can take a pool from globalAutoPool, get its fastest
 * node from pickLowestLatency and weigh that against the current node with shouldSwitch. Ranking
 * nodes and ranking tags share one key and one stable sort, and mergeRanked puts ranked entries
 * back into the order of an existing list. Results are returned as new values; the lists passed in
 * are not changed.
 */
#include "connection/nodes/node_selection.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <numeric>

namespace brenlow::connection {

using namespace foundation;

namespace {
constexpr qint64 kUnknownRank = 1073741824;  // 2^30: sorts after every real latency
}

QString selectionPolicyName(SelectionPolicy policy) {
    switch (policy) {
        case SelectionPolicy::userInitiated:
            return QStringLiteral("userInitiated");
        case SelectionPolicy::regionLocked:
            return QStringLiteral("regionLocked");
        case SelectionPolicy::globalAuto:
            return QStringLiteral("globalAuto");
    }
    return {};
}

// The guards come before the policy: a candidate without a name or a positive latency loses, and a
// current node without a measurement loses to any valid candidate.
bool shouldSwitch(qint64 candidateMs, const QString& candidateTag, std::optional<qint64> currentMs,
                  const QString& currentTag, SelectionPolicy policy) {
    if (candidateTag.isEmpty() || candidateMs <= 0) return false;
    if (currentTag.isEmpty() || !currentMs || *currentMs < 1) return true;
    if (candidateTag == currentTag) return false;
    const qint64 cur = *currentMs;
    switch (policy) {
        case SelectionPolicy::userInitiated:
            return true;
        case SelectionPolicy::regionLocked:
            // Both conditions must hold: more than 15 percent faster and at least 20 ms gained.
            // From 100 ms, 84 passes the first but gains only 16, while 80 passes both. From 200
            // ms, 170 is exactly 85 percent and fails; 169 passes. Whole-number products avoid
            // rounding.
            return candidateMs * 100 < cur * 85 && cur - candidateMs >= 20;
        case SelectionPolicy::globalAuto:
            // The looser rule asks for more than 10 percent and at least 10 ms. From 100 ms, 90
            // fails and 89 passes; from 50 ms, 44 is fast enough in percent but gains only 6.
            return candidateMs * 10 < cur * 9 && cur - candidateMs >= 10;
    }
    return false;
}


namespace {
// The order of the maps is their priority: the first positive value wins, not the smallest. With
// 0, 120 and 80 in three maps the key is 120.
qint64 rankKey(const QString& tag, const std::vector<LatencyMap>& maps) {
    for (const auto& m : maps) {
        const auto it = m.find(tag);
        if (it != m.end() && it->second > 0) return it->second;
    }
    return kUnknownRank;
}

// Returns positions, not keys: 50, unknown, 30, unknown gives 2, 0, 1, 3. The stable sort keeps
// ties and unmeasured entries in their incoming order, so a list does not jump about between
// rankings.
std::vector<std::size_t> rankedOrder(const std::vector<qint64>& keys) {
    std::vector<std::size_t> order(keys.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return order;
}
}  // namespace

std::vector<ServerNode> rankByLatency(const std::vector<ServerNode>& nodes,
                                      const std::vector<LatencyMap>& maps) {
    std::vector<qint64> keys;
    keys.reserve(nodes.size());
    for (const auto& n : nodes)
        keys.push_back(rankKey(n.name, maps));
    std::vector<ServerNode> out;
    out.reserve(nodes.size());
    for (auto i : rankedOrder(keys))
        out.push_back(nodes[i]);
    return out;
}

QStringList rankTagsByLatency(const QStringList& tags, const LatencyMap& latency) {
    std::vector<qint64> keys;
    const std::vector<LatencyMap> maps{latency};
    for (const auto& t : tags)
        keys.push_back(rankKey(t, maps));
    QStringList out;
    for (auto i : rankedOrder(keys))
        out << tags[static_cast<qsizetype>(i)];
    return out;
}

// Order comes from nodes, content from ranked. With nodes A, B, C and ranked C, A, D the result is
// A, C, D: B is dropped for lack of a ranked entry and D is appended. An empty ranking returns the
// nodes unchanged.
std::vector<ServerNode> mergeRanked(const std::vector<ServerNode>& nodes,
                                    const std::vector<ServerNode>& ranked) {
    if (ranked.empty()) return nodes;
    std::vector<bool> used(ranked.size(), false);
    std::vector<ServerNode> out;
    out.reserve(std::max(nodes.size(), ranked.size()));
    for (const auto& n : nodes) {
        for (std::size_t i = 0; i < ranked.size(); ++i) {
            // Each ranked entry is used once, so nodes that share a name are paired one by one.
            if (used[i] || ranked[i].name != n.name) continue;
            used[i] = true;
            out.push_back(ranked[i]);
            break;
        }
    }
    for (std::size_t i = 0; i < ranked.size(); ++i) {
        if (used[i]) continue;
        // A leftover whose name is in the list is a surplus duplicate and is left out; only new
        // names are appended.
        const bool known = std::any_of(nodes.begin(), nodes.end(),
                                       [&](const ServerNode& n) { return n.name == ranked[i].name; });
        if (!known) out.push_back(ranked[i]);
    }
    return out;
}

// Nodes without status ok are skipped, so the result may be empty. On equal latency the earlier
// node wins.
std::optional<ServerNode> pickLowestLatency(const std::vector<ServerNode>& nodes) {
    std::optional<ServerNode> best;
    for (const auto& n : nodes) {
        if (n.status != NodeStatus::ok) continue;
        if (!best || n.latencyMs < best->latencyMs) best = n;
    }
    return best;
}

QString nodeStatusName(NodeStatus status) {
    switch (status) {
        case NodeStatus::unknown:
            return QStringLiteral("unknown");
        case NodeStatus::checking:
            return QStringLiteral("checking");
        case NodeStatus::ok:
            return QStringLiteral("ok");
        case NodeStatus::timeout:
            return QStringLiteral("timeout");
        case NodeStatus::fail:
            return QStringLiteral("fail");
    }
    return {};
}

// The type comes from nodeTypeOf, so an unknown type is reported as ovra here.
boost::json::array nodeSummaries(const std::vector<ServerNode>& nodes) {
    boost::json::array out;
    for (const auto& n : nodes)
        out.push_back(boost::json::object{{"tag", n.name.toStdString()},
                                          {"type", nodeTypeOf(n).toStdString()},
                                          {"status", nodeStatusName(n.status).toStdString()},
                                          {"latencyMs", n.latencyMs}});
    return out;
}

// Falls back in steps: supported nodes in the preferred regions, then all supported nodes, then
// the whole list. The result is therefore empty only for an empty input.
std::vector<ServerNode> globalAutoPool(const std::vector<ServerNode>& nodes) {
    // Supported by the node's own type: the type reading of the node model counts every unknown
    // type as ovra, which would let nodes tessel cannot dial into the pool.
    static const QStringList supportedTypes{"ovra", "ovra_v2", "anytls", "morph"};
    std::vector<ServerNode> supported, nearby;
    for (const auto& n : nodes) {
        if (!supportedTypes.contains(n.type.trimmed().toLower())) continue;
        supported.push_back(n);
        if (autoPoolRegions().contains(n.region)) nearby.push_back(n);
    }
    // One nearby node is enough to shut out the other regions, even if it has timed out, since
    // status is not looked at here. pickLowestLatency may then find nothing in the pool.
    if (!nearby.empty()) return nearby;
    if (!supported.empty()) return supported;
    return nodes;
}

}  // namespace brenlow::connection
