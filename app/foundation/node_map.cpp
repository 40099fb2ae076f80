/*
 * Reads loosely typed JSON node objects and settles what later code relies on: a usable name and
 * one of four known types. Values go through member and textOf, so most readers here work on
 * trimmed text whatever JSON type the value had. The type check feeds the fallback name, which in
 * turn feeds normalizeNodeNames. Nothing here reports an error; absent or odd input ends in a
 * default.
 */
#include "foundation/node_map.hpp"

#include "foundation/json_text.hpp"

namespace brenlow::foundation {

using jsontext::member;
using jsontext::textOf;

namespace {

QString trimmedText(const NodeMap& node, std::string_view key) {
    const auto* v = member(node, key);
    return v ? textOf(*v).trimmed() : QString();
}

// The tag is read only when no name member is found. A blank name still hides it, gives empty text
// here and leads nodeDisplayName to the fallback.
QString nameOrTag(const NodeMap& node) {
    const auto* v = member(node, "name");
    if (v == nullptr) v = member(node, "tag");
    return v ? textOf(*v).trimmed() : QString();
}

// A missing id counts as zero, but text that parseInteger rejects counts as set.
bool isNonZeroIdText(const NodeMap& node, std::string_view key) {
    const auto* v = member(node, key);
    const QString text = v ? textOf(*v) : QStringLiteral("0");
    const auto n = jsontext::parseInteger(text);
    return !n || *n != 0;
}

}  // namespace

std::vector<NodeMap> nodeMapsOf(const boost::json::value& value) {
    std::vector<NodeMap> out;
    if (!value.is_array()) return out;
    for (const auto& item : value.as_array())
        if (item.is_object()) out.push_back(copyNodeMap(item.as_object()));
    return out;
}

NodeMap copyNodeMap(const NodeMap& node) {
    return NodeMap(node);
}

void normalizeNodeNames(std::vector<NodeMap>& nodes) {
    for (auto& node : nodes) {
        // The name is worked out before either write, because it is read from these same two
        // members. Nothing makes names unique across the list.
        const std::string name = nodeDisplayName(node).toStdString();
        node["name"] = name;
        node["tag"] = name;
    }
}

QString nodeDisplayName(const NodeMap& node) {
    const QString name = nameOrTag(node);
    return name.isEmpty() ? fallbackNodeName(node) : name;
}

QString fallbackNodeName(const NodeMap& node) {
    const QString server = trimmedText(node, "server");
    if (server.isEmpty()) return QStringLiteral("Unknown");
    return server + QLatin1Char(' ') + detectNodeType(node);
}

QString detectNodeType(const NodeMap& node) {
    const QString t = trimmedText(node, "type").toLower();
    const bool hasStaticKey =
        !trimmedText(node, "static_pub").isEmpty() || !trimmedText(node, "morph_static_pub").isEmpty();
    const bool hasOvraCredentials = !trimmedText(node, "psk").isEmpty() ||
                                    !trimmedText(node, "aead_key").isEmpty() ||
                                    isNonZeroIdText(node, "auth_id") || isNonZeroIdText(node, "node_id");
    if (t == QLatin1String("ovra_v2") || t == QLatin1String("anytls") || t == QLatin1String("morph"))
        return t;
    // A declared "ovra" holds only with credentials. With a static key and no credentials it
    // becomes "morph", as does an unknown type that has a static key.
    if (t == QLatin1String("ovra") && hasOvraCredentials) return t;
    return hasStaticKey ? QStringLiteral("morph") : QStringLiteral("ovra");
}

bool parseBool(const boost::json::value* value) {
    if (value == nullptr || value->is_null()) return false;
    if (value->is_bool()) return value->as_bool();
    if (value->is_int64()) return value->as_int64() != 0;
    if (value->is_uint64()) return value->as_uint64() != 0;
    if (value->is_double()) return value->as_double() != 0.0;
    const QString t = textOf(*value).trimmed().toLower();
    return t == QLatin1String("1") || t == QLatin1String("true") || t == QLatin1String("yes") ||
           t == QLatin1String("on");
}

QString joinPath(const QString& folder, const QString& name) {
    if (folder.endsWith(QLatin1Char('/')) || folder.endsWith(QLatin1Char('\\'))) return folder + name;
    // "C:/data" has no backslash but a drive letter, so it still gets one.
    const bool windows = folder.contains(QLatin1Char('\\')) ||
                         (folder.size() >= 2 && folder[1] == QLatin1Char(':') && folder[0].isLetter());
    return folder + (windows ? QLatin1Char('\\') : QLatin1Char('/')) + name;
}

}  // namespace brenlow::foundation
