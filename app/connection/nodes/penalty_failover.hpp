#pragma once
// Penalising the node that carries the traffic when the data plane misbehaves on it: the node is
// shown timed out, forgotten in the selection caches (so no later start picks it from memory),
// and the node list's failover takes over.

#include <QString>

#include "connection/ports/connection_ports.hpp"
#include "connection/nodes/selection_caches.hpp"
#include "foundation/log_service.hpp"

namespace brenlow::connection {

// Nothing without a selected node.
void requestPenaltyFailover(NodeListPort& nodes, SelectionCaches& caches, foundation::LogService& log,
                            const QString& reason);

}  // namespace brenlow::connection
