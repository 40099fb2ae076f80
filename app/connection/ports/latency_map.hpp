#pragma once
// Measured latency per node: tag to whole milliseconds (-1 or 0 for a node that failed). Ordered,
// so the stored cache and the logs list nodes the same way every time.

#include <QString>

#include <map>

namespace brenlow::connection {

using LatencyMap = std::map<QString, qint64>;

}  // namespace brenlow::connection
