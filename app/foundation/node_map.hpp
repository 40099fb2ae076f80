#pragma once
// Node maps: the subscription's nodes as JSON objects (insertion-ordered), before they become
// typed nodes or tessel's configuration. Plain functions; only normalizeNodeNames writes into the
// maps it is given.

#include <QString>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <vector>

namespace brenlow::foundation {

using NodeMap = boost::json::object;

// Copies of the object elements of a list; anything else gives no maps.
std::vector<NodeMap> nodeMapsOf(const boost::json::value& value);
NodeMap copyNodeMap(const NodeMap& node);
// Writes the trimmed name-or-tag (or fallbackNodeName) into both `name` and `tag`.
void normalizeNodeNames(std::vector<NodeMap>& nodes);
QString nodeDisplayName(const NodeMap& node);
// "<server> <type>", or "Unknown" without a server.
QString fallbackNodeName(const NodeMap& node);
// "ovra_v2", "anytls", "morph" or "ovra".
QString detectNodeType(const NodeMap& node);
// A flag from a loose value: booleans as they are, non-zero numbers, "1"/"true"/"yes"/"on".
bool parseBool(const boost::json::value* value);
// The folder and a file name. A folder already ending in a separator takes the name directly;
// otherwise the folder's own separator style is kept: "\" for a Windows folder (a drive letter or
// a backslash in it), "/" for a POSIX one, so the text names a real file on either system.
QString joinPath(const QString& folder, const QString& name);

}  // namespace brenlow::foundation
