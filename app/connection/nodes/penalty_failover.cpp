/*
 * Publishes the selected node as timed out with latency -1, removes it from three selection
 * caches, logs the event and then starts the failover, so the failover begins with the node
 * already marked and forgotten.
 */
#include "connection/nodes/penalty_failover.hpp"

#include <boost/json/object.hpp>

#include <vector>

namespace brenlow::connection {

void requestPenaltyFailover(NodeListPort& nodes, SelectionCaches& caches, foundation::LogService& log,
                            const QString& reason) {
    const QString tag = nodes.state().selectedTag;
    if (tag.isEmpty()) return;
    std::vector<foundation::ServerNode> marked = nodes.state().nodes;
    for (auto& n : marked)
        if (n.name == tag) n = foundation::withLatency(n, foundation::NodeStatus::timeout, -1);
    // State is published just when the marking changed something; a node already marked this way
    // causes no second setState, while the caches and the failover still get their turn.
    if (!foundation::sameNodeList(marked, nodes.state().nodes)) {
        foundation::NodeListState next = nodes.state();
        next.nodes = std::move(marked);
        nodes.setState(std::move(next));
    }
    caches.forgetCachedLatency(tag);
    caches.forgetFastPathWinner(tag);
    caches.forgetLastSelectedNode(tag);
    boost::json::object ev;
    ev["phase"] = "node_penalized";
    ev["reason"] = reason.toStdString();
    ev["tag"] = tag.toStdString();
    log.logEvent(QStringLiteral("NodeAuto"), ev);
    // Runs on by itself; the failover logs its own outcome.
    auto failover = nodes.penaltyFailover(tag, reason);
    (void)failover;
}

}  // namespace brenlow::connection
