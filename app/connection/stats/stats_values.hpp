#pragma once
// The statistics figures' display forms and the small text tests the analysis and recovery
// diagnostics use, beside the tolerant readers of tessel's statistics members.

#include <QString>

#include <vector>

#include "connection/tessel/json_members.hpp"
#include "foundation/node_model.hpp"

namespace brenlow::connection {

// "1.50 KB", "12.3 MB", "512 B": two decimals below 10, one below 100, none above.
QString formatBytes(qint64 bytes);
// One decimal below 100, none above.
QString formatMbps(double mbps);

// Some line of `text` is a default route of `route print` ("0.0.0.0  0.0.0.0 ...").
bool isDefaultRouteLine(const QString& text);
// The lines that are not empty once trimmed.
int countNonEmptyLines(const QString& text);

// The node of `tag` timed out (latency -1); the others unchanged.
std::vector<foundation::ServerNode> markNodeTimedOut(const std::vector<foundation::ServerNode>& nodes,
                                                     const QString& tag);

}  // namespace brenlow::connection
