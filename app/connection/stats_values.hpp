#pragma once
// Reading tessel's statistics tolerantly: a member may carry a number as a number or as text, a
// flag as a boolean, a number or text; a missing member reads as 0, false or the empty text. Also
// the figures' display forms and the small text tests the analysis and recovery diagnostics use.

#include <QString>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string_view>
#include <vector>

#include "foundation/node_model.hpp"

namespace brenlow::connection {

qint64 toIntValue(const boost::json::value* v);
double toRealValue(const boost::json::value* v);
bool parseFlag(const boost::json::value* v);
QString trimmedText(const boost::json::value* v);

// The same readers by member name; a missing member is a null value.
qint64 intMember(const boost::json::object& o, std::string_view key);
double realMember(const boost::json::object& o, std::string_view key);
bool flagMember(const boost::json::object& o, std::string_view key);
QString textMember(const boost::json::object& o, std::string_view key);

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
