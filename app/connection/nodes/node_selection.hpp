#pragma once
// The rules that choose among nodes by measured latency: the gain rule of an automatic switch per
// selection policy, the pool of the automatic choice, the latency ranking and the helpers that
// carry a ranking back into the subscription's order.

#include <QString>
#include <QStringList>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include <optional>
#include <vector>

#include "connection/ports/latency_map.hpp"
#include "foundation/node_model.hpp"

namespace brenlow::connection {

enum class SelectionPolicy { userInitiated, regionLocked, globalAuto };
QString selectionPolicyName(SelectionPolicy policy);

// The tag of the automatic choice in the switch queue and the node list.
inline const QString kAutoSelectTag = QStringLiteral("__AUTO_SELECT__");

// Whether a candidate is worth leaving the current node for; whole milliseconds throughout.
bool shouldSwitch(qint64 candidateMs, const QString& candidateTag, std::optional<qint64> currentMs,
                  const QString& currentTag, SelectionPolicy policy);


// Rising latency (the first value above 0 among the maps for a tag), unknown last, ties in list
// order.
std::vector<foundation::ServerNode> rankByLatency(const std::vector<foundation::ServerNode>& nodes,
                                                  const std::vector<LatencyMap>& maps);
QStringList rankTagsByLatency(const QStringList& tags, const LatencyMap& latency);

// The subscription's order with the ranked nodes' statuses; ranked nodes not in `nodes` follow.
std::vector<foundation::ServerNode> mergeRanked(const std::vector<foundation::ServerNode>& nodes,
                                                const std::vector<foundation::ServerNode>& ranked);

// The regions the automatic pool prefers, in this order.
inline const QStringList& autoPoolRegions() {
    static const QStringList regions{QStringLiteral("HK"), QStringLiteral("TW"), QStringLiteral("JP"),
                                     QStringLiteral("SG")};
    return regions;
}
// The supported nodes of HK, TW, JP and SG; else all supported nodes; else all nodes.
std::vector<foundation::ServerNode> globalAutoPool(const std::vector<foundation::ServerNode>& nodes);

// The ok node with the lowest latency, the first of equals.
std::optional<foundation::ServerNode> pickLowestLatency(const std::vector<foundation::ServerNode>& nodes);

QString nodeStatusName(foundation::NodeStatus status);
inline boost::json::string jsonText(const QString& s) {
    return boost::json::string(s.toStdString());
}
// {tag, type, status, latencyMs} per node, for the events.
boost::json::array nodeSummaries(const std::vector<foundation::ServerNode>& nodes);

}  // namespace brenlow::connection
