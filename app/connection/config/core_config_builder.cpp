/*
 * Builds tessel's JSON configuration for one node, and reorders node lists so that a preferred
 * node comes first. Input from JSON text or a ready list ends in buildCoreConfig(), which copies
 * the nodes, picks one by name, checks the rule files in rule mode, and writes common members
 * followed by those of the node's type. Each failure comes back as the error text of a ConfigText.
 * The rule files are reached only through the RuleSetAccess functions, so the builder itself
 * touches no disk, and its methods are const and keep nothing between calls.
 */
#include "connection/config/core_config_builder.hpp"

#include <QFileInfo>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <limits>

#include "foundation/backend_settings.hpp"
#include "foundation/json_text.hpp"
#include "foundation/language.hpp"

namespace brenlow::connection {

using namespace foundation;

namespace json = boost::json;
using jsontext::member;
using jsontext::textOf;

namespace {

// Must stay in the form restoreBuiltInValue() reads; builtInOvraSni() is the one place that uses
// it.
constexpr const char* kDefaultOvraSni = "35054440094816401b5f1c03515f5f";

// Kept as qint64 so that numberOf() compares the full value before any narrowing: 70000 is refused
// against kU16 instead of wrapping to 4464.
constexpr qint64 kU16 = std::numeric_limits<quint16>::max();
constexpr qint64 kU32 = std::numeric_limits<quint32>::max();

// The order of `keys` is the priority. The first key found ends the search even if its value later
// proves unusable, so with {"server_port", "port"} a malformed server_port fails the build
// although port is good.
const json::value* firstOf(const NodeMap& node, std::initializer_list<std::string_view> keys) {
    for (auto k : keys)
        if (const auto* v = member(node, k)) return v;
    return nullptr;
}

// The fallback stands in only when no key is found. A value that is found goes through textOf()
// whatever its JSON type, so a number under a text key is written as text.
json::string textValue(const NodeMap& node, std::initializer_list<std::string_view> keys,
                       const char* fallback) {
    const auto* v = firstOf(node, keys);
    return json::string(v ? textOf(*v).toStdString() : std::string(fallback));
}

// A node's numeric member as the number tessel accepts: an integer (a JSON number or a text
// holding one) from 0 to `max`.
std::expected<qint64, QString> numberOf(const NodeMap& node, std::initializer_list<std::string_view> keys,
                                        qint64 fallback, qint64 max, const char* configKey) {
    const auto* v = firstOf(node, keys);
    // The fallback is returned without a check against `max`, so callers must pass one within
    // range.
    if (v == nullptr) return fallback;
    // Stays empty for each value that cannot be taken as an integer, including booleans and null.
    // A double must be whole: 8443.0 gives 8443, 8443.5 is refused. The 9.0e15 limit lies below
    // 2^53, where doubles still hold each integer exactly, and it keeps the cast to qint64
    // defined.
    std::optional<qint64> n;
    if (v->is_int64())
        n = v->as_int64();
    else if (v->is_uint64())
        n = v->as_uint64() <= static_cast<std::uint64_t>(max) ? std::optional<qint64>(v->as_uint64())
                                                              : std::nullopt;
    else if (v->is_double() && std::isfinite(v->as_double()) &&
             v->as_double() == std::floor(v->as_double()) && std::fabs(v->as_double()) < 9.0e15)
        n = static_cast<qint64>(v->as_double());
    else if (v->is_string())
        n = jsontext::parseInteger(textOf(*v));
    // Both ends are inclusive: for kU16, 0 and 65535 pass while -1 and 65536 fail. The error
    // repeats the offending value and the configuration key, which may differ from the node's own
    // key ("tun_mtu" for "mtu").
    if (!n || *n < 0 || *n > max)
        return std::unexpected(QStringLiteral("invalid ") + QLatin1String(configKey) +
                               QStringLiteral(" of node ") + nodeDisplayName(node) + QStringLiteral(": ") +
                               textOf(*v));
    return *n;
}

}  // namespace

// The lambdas hold `where` by value because they outlive this call inside the returned object.
RuleSetAccess RuleSetAccess::shipped(InstallFolders where) {
    return RuleSetAccess{
        [where](const QString& workFolder) { installShippedRuleSets(workFolder, where); },
        [](const QString& path, const QString& name) { return isUsableRuleFile(path, name); },
        [where](const QString& workFolder) { return findShippedRuleFiles(workFolder, where); },
        [](const QString& path) { return QFileInfo::exists(path); },
    };
}

QString CoreConfigSettings::builtInOvraSni() {
    return restoreBuiltInValue(kDefaultOvraSni);
}

// A variable that is unset or only spaces leaves the member initializer in place. The environment
// and locale are read here once; later changes do not reach an existing settings object.
CoreConfigSettings CoreConfigSettings::fromEnvironment() {
    CoreConfigSettings s;
    if (auto v = qEnvironmentVariable("BRENLOW_DOMESTIC_DNS").trimmed(); !v.isEmpty())
        s.defaultDomesticDns = v;
    if (auto v = qEnvironmentVariable("BRENLOW_OVRA_DEFAULT_SNI").trimmed(); !v.isEmpty())
        s.defaultOvraSni = v;
    s.chineseSystem = isChineseLocale(QLocale::system());
    return s;
}

QString CoreConfigBuilder::ruleSetMissingMessage(const QString& workFolder,
                                                 const QStringList& missing) const {
    // Calling an empty std::function throws, so an unset searchedFolders gives an empty list in
    // the message instead.
    const QStringList searched = rules_.searchedFolders ? rules_.searchedFolders(workFolder) : QStringList{};
    return QStringLiteral("rule mode requires bundled ") + missing.join(QStringLiteral(", ")) +
           QStringLiteral("; searched: ") + searched.join(QStringLiteral(", "));
}

// `tag` selects the node, `workFolder` holds the rule files and the fakeip state. The nodes are
// copied first, so name normalization leaves the caller's list as it was.
ConfigText CoreConfigBuilder::buildCoreConfig(const std::vector<NodeMap>& input, const QString& tag,
                                              const QString& workFolder, foundation::RoutingMode routingMode,
                                              foundation::EngineMode engineMode) const {
    std::vector<NodeMap> nodes;
    nodes.reserve(input.size());
    for (const auto& n : input)
        nodes.push_back(copyNodeMap(n));
    // Has to run before the search below, because `tag` is compared with the names as
    // normalization leaves them.
    normalizeNodeNames(nodes);
    // Must come before nodes.front(), which is undefined on an empty vector.
    if (nodes.empty())
        return std::unexpected(settings_.chineseSystem ? QStringLiteral("暂无可用节点")
                                                       : QStringLiteral("No nodes available"));

    // A tag that matches nothing is no error: the first node stays chosen.
    const NodeMap* chosen = &nodes.front();
    for (const auto& n : nodes) {
        const auto* name = firstOf(n, {"name", "tag"});
        // A node without a name or tag compares as empty text, so an empty `tag` picks the first
        // such node. With duplicate names the earliest node wins.
        if ((name ? textOf(*name) : QString()) == tag) {
            chosen = &n;
            break;
        }
    }
    // Refers into the local `nodes`, which must not grow or be reordered from here on.
    const NodeMap& node = *chosen;
    const auto* routing = member(node, "routing");
    // A routing value of another kind is treated as absent, since as_object() below needs an
    // object.
    if (routing && !routing->is_object()) routing = nullptr;
    const json::value* domesticDns = routing ? member(routing->as_object(), "domestic_dns") : nullptr;
    const bool ruleMode = routingMode == foundation::RoutingMode::rule;

    const QString geosite = joinPath(workFolder, QStringLiteral("geosite-cn.mrs"));
    const QString geoip = joinPath(workFolder, QStringLiteral("geoip-cn.mrs"));
    if (ruleMode) {
        // Installing comes before the check, so a file that can be copied in is not reported as
        // missing.
        if (rules_.install) rules_.install(workFolder);
        QStringList missing;
        for (const auto& [path, name] : {std::pair{geosite, QStringLiteral("geosite-cn.mrs")},
                                         std::pair{geoip, QStringLiteral("geoip-cn.mrs")}}) {
            // An unset isUsable counts as unusable, so rule mode fails rather than naming
            // unchecked files. Both names are tested before returning, which lets one message list
            // both.
            if (!rules_.isUsable || !rules_.isUsable(path, name)) missing << name;
        }
        if (!missing.isEmpty()) return std::unexpected(ruleSetMissingMessage(workFolder, missing));
    }

    const QString type = detectNodeType(node);
    // Used only when the node has neither server_port nor port. The last value covers all types
    // not named here.
    const qint64 defaultPort = type == QLatin1String("morph") ? 443
                               : (type == QLatin1String("anytls") || type == QLatin1String("ovra_v2"))
                                   ? 9443
                                   : 20443;

    QString failure;
    // Lets the assignments below stay flat. The first failure is remembered and 0 is returned as a
    // filler that never leaves this method, because the check before serializing discards the
    // object. If both mtu and auth_id are bad, the error names tun_mtu, which is read first.
    auto number = [&](std::initializer_list<std::string_view> keys, qint64 fallback, qint64 max,
                      const char* key) -> qint64 {
        auto n = numberOf(node, keys, fallback, max, key);
        if (!n) {
            if (failure.isEmpty()) failure = n.error();
            return 0;
        }
        return *n;
    };

    // Boost.JSON serializes members in the order they were inserted, so moving an assignment
    // changes the resulting text.
    json::object out;
    // The other engine modes leave the key out altogether.
    if (engineMode == foundation::EngineMode::systemProxy) out["mode"] = engineModeText(engineMode).toStdString();
    out["routing_mode"] = routingModeName(routingMode).toStdString();
    out["fakeip_state_path"] = joinPath(workFolder, QStringLiteral("fakeip-state.json")).toStdString();
    out["type"] = type.toStdString();
    const auto* server = member(node, "server");
    // tessel refuses null for a text key and reads an absent one as empty text.
    out["server"] = server ? *server : json::value("");
    // Kept in a variable because the derived resume_ticket below contains the same port.
    const qint64 port = number({"server_port", "port"}, defaultPort, kU16, "server_port");
    out["server_port"] = port;
    out["tun_mtu"] = number({"mtu"}, 1350, kU16, "tun_mtu");
    const auto* iplc = member(node, "iplc_mode");
    // Only a JSON true switches this on; the text "true" or the number 1 leaves it false.
    out["iplc_mode"] = iplc && iplc->is_bool() && iplc->as_bool();
    out["udp_lane_mode"] = textValue(node, {"udp_lane_mode"}, "auto");
    if (const auto* ticket = member(node, "resume_ticket")) {
        out["resume_ticket"] = textOf(*ticket).toStdString();
    } else {
        const auto* authId = member(node, "auth_id");
        const auto* nodeId = member(node, "node_id");
        // The derived ticket depends only on the node, so the same node gives the same text on
        // each build. A node of the last type with server "host", no port, auth_id 7 and node_id 3
        // gives "ovra:host:20443:7:3". An absent server appears as "null", absent ids as "0".
        out["resume_ticket"] =
            (QStringLiteral("ovra:") + (server ? textOf(*server) : QStringLiteral("null")) +
             QLatin1Char(':') + QString::number(port) + QLatin1Char(':') +
             (authId ? textOf(*authId) : QStringLiteral("0")) + QLatin1Char(':') +
             (nodeId ? textOf(*nodeId) : QStringLiteral("0")))
                .toStdString();
    }
    out["resume_ttl_sec"] = number({"resume_ttl_sec"}, 20, kU32, "resume_ttl_sec");
    if (ruleMode) {
        // With `exists` unset both paths are left out, instead of an empty std::function being
        // called.
        auto exists = [this](const QString& p) { return rules_.exists && rules_.exists(p); };
        if (exists(geosite)) out["geosite_srs_path"] = geosite.toStdString();
        if (exists(geoip)) out["geoip_srs_path"] = geoip.toStdString();
        // The node's value is copied with its JSON type unchanged; the settings' default applies
        // only when the routing has no such key.
        out["domestic_dns"] =
            domesticDns ? *domesticDns : json::value(settings_.defaultDomesticDns.toStdString());
        if (routing) {
            if (const auto* rules = member(routing->as_object(), "rules"); rules && rules->is_array())
                out["subscription_rules"] = *rules;
        }
    }

    if (type == QLatin1String("morph")) {
        out["morph_static_pub"] = textValue(node, {"static_pub", "morph_static_pub"}, "");
        out["morph_api_path"] = textValue(node, {"api_path", "morph_api_path"}, "/api/v3/sync");
        // A node without an sni uses its server value as the name.
        out["sni"] = textValue(node, {"sni", "server"}, "");
        out["morph_sni_root"] = textValue(node, {"morph_sni_root"}, "");
        out["auth_id"] = number({"auth_id"}, 0, kU32, "auth_id");
        out["node_id"] = number({"node_id"}, 0, kU16, "node_id");
    } else if (type == QLatin1String("anytls")) {
        out["sni"] = textValue(node, {"sni", "server"}, "");
        out["password"] = textValue(node, {"password"}, "");
        out["anytls_pool_size"] = number({"pool_size"}, 4, kU32, "anytls_pool_size");
        out["node_id"] = number({"node_id"}, 0, kU16, "node_id");
    } else if (type == QLatin1String("ovra_v2")) {
        // The specific key is tried before the shorter ones, so a node carrying both
        // ovra_v2_edge_psk and psk uses the former.
        out["ovra_v2_edge_psk"] = textValue(node, {"ovra_v2_edge_psk", "edge_psk", "psk"}, "");
        out["ovra_v2_aead_key"] = textValue(node, {"ovra_v2_aead_key", "aead_key"}, "");
        out["ovra_v2_transport"] = textValue(node, {"ovra_v2_transport", "transport"}, "native");
        out["ovra_v2_carrier_sni"] =
            textValue(node, {"ovra_v2_carrier_sni", "carrier_sni", "sni", "server"}, "");
        out["ovra_v2_ws_path"] = textValue(node, {"ovra_v2_ws_path", "ws_path"}, "/api/sync");
        const auto* insecure = member(node, "ovra_v2_carrier_insecure_skip_verify");
        // Needs a real JSON true, unlike the next member, which leaves the interpretation to
        // parseBool().
        out["ovra_v2_carrier_insecure_skip_verify"] = insecure && insecure->is_bool() && insecure->as_bool();
        out["ovra_v2_speed_observation"] = parseBool(member(node, "ovra_v2_speed_observation"));
        out["password"] = textValue(node, {"password"}, "");
        out["node_id"] = number({"node_id"}, 0, kU16, "node_id");
        out["udp_port"] = number({"udp_port"}, 23478, kU16, "udp_port");
    } else {
        // Reached by all types other than the three above. psk, aead_key and sni are copied
        // without conversion, and a missing sni takes the settings' default here, not the server
        // value.
        const auto* psk = member(node, "psk");
        const auto* aead = member(node, "aead_key");
        out["psk"] = psk ? *psk : json::value("");
        out["aead_key"] = aead ? *aead : json::value("");
        out["auth_id"] = number({"auth_id"}, 0, kU32, "auth_id");
        out["node_id"] = number({"node_id"}, 0, kU16, "node_id");
        const auto* sni = member(node, "sni");
        out["sni"] = sni ? *sni : json::value(settings_.defaultOvraSni.toStdString());
        out["udp_port"] = number({"udp_port"}, 23478, kU16, "udp_port");
    }
    // Has to follow the last number() call, since each branch above can still record a failure.
    if (!failure.isEmpty()) return std::unexpected(failure);
    return QString::fromStdString(json::serialize(out));
}

ConfigText CoreConfigBuilder::buildCoreConfigFromJson(const QString& text, const QString& tag,
                                                      const QString& workFolder, foundation::RoutingMode routingMode,
                                                      foundation::EngineMode engineMode) const {
    boost::system::error_code ec;
    // Named so that the bytes outlive the string_view the parser reads.
    const QByteArray utf8 = text.toUtf8();
    auto value = json::parse(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())), ec);
    // The error_code overload reports malformed text through `ec` instead of throwing.
    if (ec) return std::unexpected(QString::fromStdString(ec.message()));
    // A single node object becomes a list of one.
    if (value.is_object()) value = json::array{value};
    return buildCoreConfig(nodeMapsOf(value), tag, workFolder, routingMode, engineMode);
}

ConfigText CoreConfigBuilder::buildCoreConfigForFirstNode(const std::vector<NodeMap>& nodes,
                                                          const QString& workFolder,
                                                          foundation::RoutingMode routingMode,
                                                          foundation::EngineMode engineMode) const {
    // nodeDisplayName(nodes.front()) below needs at least one node, so the empty case is answered
    // here.
    if (nodes.empty())
        return std::unexpected(settings_.chineseSystem ? QStringLiteral("暂无可用节点")
                                                       : QStringLiteral("No nodes available"));
    // Selection still goes by name; if the display name matches nothing, buildCoreConfig() falls
    // back to the first node.
    return buildCoreConfig(nodes, nodeDisplayName(nodes.front()), workFolder, routingMode, engineMode);
}

std::vector<NodeMap> routingAwareNodeList(const std::vector<NodeMap>& rawNodes, const QString& preferredTag,
                                          foundation::RoutingMode routingMode) {
    std::vector<NodeMap> nodes;
    nodes.reserve(rawNodes.size());
    for (const auto& n : rawNodes)
        nodes.push_back(copyNodeMap(n));
    const QString preferred = preferredTag.trimmed();
    // With fewer than two nodes there is nothing to reorder.
    if (!preferred.isEmpty() && nodes.size() >= 2) {
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const auto* name = firstOf(nodes[i], {"name", "tag"});
            if (!name || textOf(*name) != preferred) continue;
            if (i > 0) {
                // Moved out before the erase destroys its slot. The others keep their order: A, B,
                // C with C preferred becomes C, A, B.
                NodeMap moved = std::move(nodes[i]);
                nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(i));
                nodes.insert(nodes.begin(), std::move(moved));
            }
            // Only the first match is moved; the loop must not go on with positions that have just
            // shifted.
            break;
        }
    }
    if (routingMode != foundation::RoutingMode::rule) {
        for (auto& n : nodes) {
            if (!n.contains("routing")) continue;
            // Rebuilding the map keeps the remaining members in their order, whereas erase() on a
            // Boost.JSON object moves the last member into the gap.
            NodeMap copy;
            for (const auto& kv : n)
                if (kv.key() != "routing") copy[kv.key()] = kv.value();
            n = std::move(copy);
        }
    }
    return nodes;
}

QString routingAwareNodeListJson(const std::vector<NodeMap>& rawNodes, const QString& preferredTag,
                                 foundation::RoutingMode routingMode) {
    json::array list;
    for (auto& n : routingAwareNodeList(rawNodes, preferredTag, routingMode))
        list.push_back(std::move(n));
    return QString::fromStdString(json::serialize(list));
}

}  // namespace brenlow::connection
