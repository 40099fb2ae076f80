/*
 * Turns subscription JSON into typed ServerNode values and derives what the node list shows and
 * compares. Text is parsed into node maps whose names are normalised first, then each map becomes
 * one node with its type, defaults and region filled in. The region comes from the name alone,
 * through lookup tables built on first use and only read afterwards. The remaining functions work
 * on finished values: they return changed copies or fixed texts and keep no state of their own.
 */
#include "foundation/node_model.hpp"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <boost/json/parse.hpp>

#include "foundation/json_text.hpp"

namespace brenlow::foundation {

using jsontext::member;
using jsontext::textOf;

namespace {

// One spelling and the region code it stands for. Matching is exact and case-sensitive, so each
// accepted spelling needs its own row.
struct RegionRow {
    const char16_t* alias;
    const char16_t* code;
};

// Rows with a digit or a space, such as "HK1" or "United Kingdom", can match only a whole name,
// because the later steps of regionOfNodeName look at letters alone. "HK" and "JP" have no row as
// an alias and are recognised through regionCodes instead. "GB" maps to "UK", so "GB" itself is
// never a result.
const RegionRow kRegionTable[] = {
    {u"HK1", u"HK"},
    {u"HK2", u"HK"},
    {u"HK3", u"HK"},
    {u"HongKong", u"HK"},
    {u"Hongkong", u"HK"},
    {u"JP1", u"JP"},
    {u"JP2", u"JP"},
    {u"JP3", u"JP"},
    {u"Japan", u"JP"},
    {u"Tokyo", u"JP"},
    {u"Osaka", u"JP"},
    {u"Taiwan", u"TW"},
    {u"TW", u"TW"},
    {u"TPE", u"TW"},
    {u"Korea", u"KR"},
    {u"KR", u"KR"},
    {u"Seoul", u"KR"},
    {u"SouthKorea", u"KR"},
    {u"Mongolia", u"MN"},
    {u"MN", u"MN"},
    {u"Macao", u"MO"},
    {u"Macau", u"MO"},
    {u"MO", u"MO"},
    {u"SG", u"SG"},
    {u"Singapore", u"SG"},
    {u"Thailand", u"TH"},
    {u"TH", u"TH"},
    {u"Bangkok", u"TH"},
    {u"Malaysia", u"MY"},
    {u"MY", u"MY"},
    {u"KualaLumpur", u"MY"},
    {u"Indonesia", u"ID"},
    {u"ID", u"ID"},
    {u"Jakarta", u"ID"},
    {u"Vietnam", u"VN"},
    {u"VN", u"VN"},
    {u"Philippines", u"PH"},
    {u"PH", u"PH"},
    {u"Cambodia", u"KH"},
    {u"KH", u"KH"},
    {u"Laos", u"LA"},
    {u"LA", u"LA"},
    {u"Myanmar", u"MM"},
    {u"MM", u"MM"},
    {u"IN", u"IN"},
    {u"India", u"IN"},
    {u"Mumbai", u"IN"},
    {u"Pakistan", u"PK"},
    {u"PK", u"PK"},
    {u"Bangladesh", u"BD"},
    {u"BD", u"BD"},
    {u"SriLanka", u"LK"},
    {u"LK", u"LK"},
    {u"Nepal", u"NP"},
    {u"NP", u"NP"},
    {u"UAE", u"AE"},
    {u"AE", u"AE"},
    {u"Dubai", u"AE"},
    {u"SaudiArabia", u"SA"},
    {u"SA", u"SA"},
    {u"Saudi", u"SA"},
    {u"Israel", u"IL"},
    {u"IL", u"IL"},
    {u"Turkey", u"TR"},
    {u"TR", u"TR"},
    {u"Istanbul", u"TR"},
    {u"Qatar", u"QA"},
    {u"QA", u"QA"},
    {u"Iran", u"IR"},
    {u"IR", u"IR"},
    {u"UK", u"UK"},
    {u"UnitedKingdom", u"UK"},
    {u"United Kingdom", u"UK"},
    {u"London", u"UK"},
    {u"GB", u"UK"},
    {u"NL", u"NL"},
    {u"Netherlands", u"NL"},
    {u"Amsterdam", u"NL"},
    {u"Germany", u"DE"},
    {u"DE", u"DE"},
    {u"Frankfurt", u"DE"},
    {u"Berlin", u"DE"},
    {u"France", u"FR"},
    {u"FR", u"FR"},
    {u"Paris", u"FR"},
    {u"Italy", u"IT"},
    {u"IT", u"IT"},
    {u"Milan", u"IT"},
    {u"Spain", u"ES"},
    {u"ES", u"ES"},
    {u"Madrid", u"ES"},
    {u"Portugal", u"PT"},
    {u"PT", u"PT"},
    {u"Switzerland", u"CH"},
    {u"CH", u"CH"},
    {u"Zurich", u"CH"},
    {u"Austria", u"AT"},
    {u"AT", u"AT"},
    {u"Belgium", u"BE"},
    {u"BE", u"BE"},
    {u"Sweden", u"SE"},
    {u"SE", u"SE"},
    {u"Stockholm", u"SE"},
    {u"Norway", u"NO"},
    {u"NO", u"NO"},
    {u"Finland", u"FI"},
    {u"FI", u"FI"},
    {u"Helsinki", u"FI"},
    {u"Denmark", u"DK"},
    {u"DK", u"DK"},
    {u"Iceland", u"IS"},
    {u"IS", u"IS"},
    {u"Ireland", u"IE"},
    {u"IE", u"IE"},
    {u"Poland", u"PL"},
    {u"PL", u"PL"},
    {u"CzechRepublic", u"CZ"},
    {u"Czech", u"CZ"},
    {u"CZ", u"CZ"},
    {u"Hungary", u"HU"},
    {u"HU", u"HU"},
    {u"Romania", u"RO"},
    {u"RO", u"RO"},
    {u"Bulgaria", u"BG"},
    {u"BG", u"BG"},
    {u"Greece", u"GR"},
    {u"GR", u"GR"},
    {u"Ukraine", u"UA"},
    {u"UA", u"UA"},
    {u"Russia", u"RU"},
    {u"RU", u"RU"},
    {u"Moscow", u"RU"},
    {u"Estonia", u"EE"},
    {u"EE", u"EE"},
    {u"Latvia", u"LV"},
    {u"LV", u"LV"},
    {u"Lithuania", u"LT"},
    {u"LT", u"LT"},
    {u"US1", u"US"},
    {u"US2", u"US"},
    {u"US3", u"US"},
    {u"US4", u"US"},
    {u"US", u"US"},
    {u"USA", u"US"},
    {u"UnitedStates", u"US"},
    {u"NewYork", u"US"},
    {u"LosAngeles", u"US"},
    {u"Seattle", u"US"},
    {u"SiliconValley", u"US"},
    {u"SanJose", u"US"},
    {u"Dallas", u"US"},
    {u"Miami", u"US"},
    {u"Canada", u"CA"},
    {u"CA", u"CA"},
    {u"Toronto", u"CA"},
    {u"Vancouver", u"CA"},
    {u"Montreal", u"CA"},
    {u"Mexico", u"MX"},
    {u"MX", u"MX"},
    {u"Brazil", u"BR"},
    {u"BR", u"BR"},
    {u"SaoPaulo", u"BR"},
    {u"Argentina", u"AR"},
    {u"AR", u"AR"},
    {u"Chile", u"CL"},
    {u"CL", u"CL"},
    {u"Colombia", u"CO"},
    {u"CO", u"CO"},
    {u"Peru", u"PE"},
    {u"PE", u"PE"},
    {u"Australia", u"AU"},
    {u"AU", u"AU"},
    {u"Sydney", u"AU"},
    {u"Melbourne", u"AU"},
    {u"NewZealand", u"NZ"},
    {u"NZ", u"NZ"},
    {u"Auckland", u"NZ"},
    {u"SouthAfrica", u"ZA"},
    {u"ZA", u"ZA"},
    {u"Johannesburg", u"ZA"},
    {u"Egypt", u"EG"},
    {u"EG", u"EG"},
    {u"Nigeria", u"NG"},
    {u"NG", u"NG"},
    {u"Kenya", u"KE"},
    {u"KE", u"KE"},
    {u"Morocco", u"MA"},
    {u"MA", u"MA"},
};

// Built once, on the first call; the language makes that initialisation thread-safe. If two rows
// had the same alias, the later one would win, since insert overwrites.
const QHash<QString, QString>& regionTable() {
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> t;
        for (const auto& r : kRegionTable)
            t.insert(QString::fromUtf16(r.alias), QString::fromUtf16(r.code));
        return t;
    }();
    return table;
}

// The distinct codes of the table's second column. A bare code in a name is accepted through this
// set even when no alias row spells it.
const QSet<QString>& regionCodes() {
    static const QSet<QString> codes = [] {
        QSet<QString> c;
        for (const auto& r : kRegionTable)
            c.insert(QString::fromUtf16(r.code));
        return c;
    }();
    return codes;
}

// These two lists are built during static initialisation, so regionOfNodeName must not be called
// from a static initialiser in another source file. The ignored words are also joined into a
// regular expression unescaped, so a new word must not contain pattern characters.
const QStringList kIgnoredWords = {"CDN", "Direct", "IPLC", "Mux", "Relay", "Backup", "Standby"};
const QStringList kProtocolPrefixes = {"Ovra", "Morph", "AnyTLS", "Anytls", "VLESS", "Vless"};

std::optional<QString> codeOf(const QString& word) {
    if (auto it = regionTable().find(word); it != regionTable().end()) return *it;
    return std::nullopt;
}

// The order of the keys is their priority. The first key found decides even when its text is
// empty; the fallback is used only when none of them is found.
QString textMember(const NodeMap& node, std::initializer_list<std::string_view> keys,
                   const QString& fallback) {
    for (auto k : keys)
        if (const auto* v = member(node, k)) return textOf(*v);
    return fallback;
}

// The first present key's text form parsed as an integer; the fallback when it does not parse.
qint64 intMember(const NodeMap& node, std::initializer_list<std::string_view> keys, qint64 fallback) {
    // A key that is found but does not parse ends the search: "server_port" set to "x" gives the
    // fallback even if "port" holds a good number.
    for (auto k : keys)
        if (const auto* v = member(node, k)) return jsontext::parseInteger(textOf(*v)).value_or(fallback);
    return fallback;
}

// Accepts only the JSON value true. The number 1 or the text "true" gives false here, unlike in
// parseBool.
bool strictTrue(const NodeMap& node, std::string_view key) {
    const auto* v = member(node, key);
    return v && v->is_bool() && v->as_bool();
}

// Expects a result of detectNodeType, so the last return is the port for "ovra".
qint64 defaultPortOf(const QString& type) {
    if (type == QLatin1String("morph")) return 443;
    if (type == QLatin1String("anytls") || type == QLatin1String("ovra_v2")) return 9443;
    return 20443;
}

}  // namespace

// Writes the first-choice keys that parseNodeEntryCandidates reads, so a candidate that came from
// that parser reads back the same.
boost::json::object NodeEntryCandidate::toJson() const {
    boost::json::object o;
    o["kind"] = kind.toStdString();
    o["name"] = name.toStdString();
    o["server"] = server.toStdString();
    o["port"] = port;
    return o;
}

// Never fails: each absent member gets a default. Status and latency are not read from the map and
// keep the struct's initial values.
ServerNode parseServerNode(const NodeMap& m) {
    ServerNode n;
    // The type must be settled first, since the default port and the handling of entry candidates
    // depend on it. A "morph" node without a port gets 443.
    n.type = detectNodeType(m);
    const qint64 defaultPort = defaultPortOf(n.type);
    n.name = textMember(m, {"name", "tag"}, QStringLiteral("Unknown"));
    n.server = textMember(m, {"server"}, QString());
    n.port = intMember(m, {"server_port", "port"}, defaultPort);
    n.sni = textMember(m, {"sni"}, QString());
    n.psk = textMember(m, {"psk", "ovra_v2_edge_psk", "edge_psk"}, QString());
    n.aeadKey = textMember(m, {"aead_key", "ovra_v2_aead_key"}, QString());
    n.authId = intMember(m, {"auth_id"}, 0);
    n.nodeId = intMember(m, {"node_id"}, 0);
    n.udpPort = intMember(m, {"udp_port"}, 0);
    n.iplcMode = strictTrue(m, "iplc_mode");
    n.passiveRttMs = intMember(m, {"passive_rtt_ms"}, 0);
    n.telemetryAt = intMember(m, {"telemetry_at"}, 0);
    n.udpLaneMode = textMember(m, {"udp_lane_mode"}, QStringLiteral("auto"));
    n.transport = textMember(m, {"ovra_v2_transport", "transport"}, QStringLiteral("native"));
    // Falls back to the plain "sni" member when neither carrier key is found.
    n.carrierSni = textMember(m, {"ovra_v2_carrier_sni", "carrier_sni", "sni"}, QString());
    n.wsPath = textMember(m, {"ovra_v2_ws_path", "ws_path"}, QString());
    n.carrierInsecureSkipVerify = strictTrue(m, "ovra_v2_carrier_insecure_skip_verify");
    n.resumeTicket = textMember(m, {"resume_ticket"}, QString());
    n.resumeTtlSec = intMember(m, {"resume_ttl_sec"}, 20);
    n.morphStaticPub = textMember(m, {"morph_static_pub", "static_pub"}, QString());
    n.morphApiPath = textMember(m, {"morph_api_path", "api_path"}, QString());
    n.morphSniRoot = textMember(m, {"morph_sni_root"}, QString());
    // This flag takes loose values such as 1 or "yes", while the flags read through strictTrue
    // need a real JSON boolean.
    n.selectorStandalone = parseBool(member(m, "selector_standalone"));
    n.selectorLabel = textMember(m, {"selector_label"}, QString());
    n.adminLogHost = textMember(m, {"admin_log_host"}, QString());
    n.adminLogHosts = parseHostList(member(m, "admin_log_hosts"));
    n.password = textMember(m, {"password"}, QString());
    n.poolSize = intMember(m, {"pool_size"}, 4);
    // An "anytls" node keeps an empty candidate list even when its map carries entries.
    if (n.type != QLatin1String("anytls"))
        n.entryCandidates = parseNodeEntryCandidates(member(m, "entry_candidates"));
    n.region = regionOfNodeName(n.name);
    return n;
}

// Gives exactly one node per map in the same order, so indexes match between the two lists.
std::vector<ServerNode> parseServerNodes(const std::vector<NodeMap>& nodes) {
    std::vector<ServerNode> out;
    out.reserve(nodes.size());
    for (const auto& m : nodes)
        out.push_back(parseServerNode(m));
    return out;
}

// Only text that is not valid JSON is an error, returned as the parser's message. Valid JSON
// without any objects, such as the number 5, succeeds with an empty list.
std::expected<std::vector<NodeMap>, QString> nodeMapsFromJson(const QString& text) {
    boost::system::error_code ec;
    // The bytes need a named variable because the string view passed to the parser only points
    // into them.
    const QByteArray utf8 = text.toUtf8();
    auto value =
        boost::json::parse(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())), ec);
    if (ec) return std::unexpected(QString::fromStdString(ec.message()));
    // A single object is treated as a list of one. A scalar gets wrapped too, and nodeMapsOf then
    // drops it.
    if (!value.is_array()) value = boost::json::array{value};
    auto maps = nodeMapsOf(value);
    normalizeNodeNames(maps);
    return maps;
}

// Unusable entries are skipped one by one, so a bad entry does not cost the others. Those kept
// stay in input order, and duplicates remain.
std::vector<NodeEntryCandidate> parseNodeEntryCandidates(const boost::json::value* value) {
    std::vector<NodeEntryCandidate> out;
    if (value == nullptr || !value->is_array()) return out;
    for (const auto& item : value->as_array()) {
        if (!item.is_object()) continue;
        const auto& o = item.as_object();
        const QString server = textMember(o, {"server", "host"}, QString()).trimmed();
        // The fallback 0 lies outside the accepted 1 to 65535, so a missing or unparsable port
        // drops the entry just as 70000 does.
        const qint64 port = intMember(o, {"port", "server_port"}, 0);
        if (server.isEmpty() || port < 1 || port > 65535) continue;
        // The kind is reduced to two values: " Direct " becomes "direct", and any other text, or
        // none, becomes "relay".
        const QString kind =
            textMember(o, {"kind"}, QStringLiteral("relay")).trimmed().toLower() == QLatin1String("direct")
                ? QStringLiteral("direct")
                : QStringLiteral("relay");
        out.push_back(NodeEntryCandidate{kind, textMember(o, {"name"}, server), server, port});
    }
    return out;
}

// Elements of a JSON array are taken whole, whereas plain text is split: "a,b" is one host as an
// array element but two hosts as a string. Blank pieces are dropped in both forms, and duplicates
// are kept.
QStringList parseHostList(const boost::json::value* value) {
    QStringList out;
    if (value != nullptr && value->is_array()) {
        for (const auto& item : value->as_array()) {
            const QString t = textOf(item).trimmed();
            if (!t.isEmpty()) out << t;
        }
        return out;
    }
    const QString text = value ? textOf(*value).trimmed() : QString();
    // A run of separators counts as one, so "a, b" gives two pieces with nothing between them.
    static const QRegularExpression separators(QStringLiteral("[,;\\s]+"));
    for (const QString& piece : text.split(separators, Qt::SkipEmptyParts)) {
        const QString t = piece.trimmed();
        if (!t.isEmpty()) out << t;
    }
    return out;
}

// Removes at most one prefix, and only when something is left after it: "OvraHK" becomes "HK"
// while "Ovra" stays as it is. A caller can therefore compare the result with its input to learn
// whether a prefix was cut.
QString stripProtocolPrefix(const QString& text) {
    for (const QString& prefix : kProtocolPrefixes)
        if (text.startsWith(prefix) && prefix.size() < text.size()) return text.mid(prefix.size());
    return text;
}

// Tries the strictest reading first and loosens step by step: the whole name, its letters joined,
// those letters without a protocol prefix, then single words. "Relay Hong Kong 02" joins to
// "HongKong" and gives "HK"; "Ovra JP-5" joins to "OvraJP" and gives "JP" once the prefix is cut.
// Changing the order changes the region of names that fit several steps.
QString regionOfNodeName(const QString& name) {
    if (auto c = codeOf(name)) return *c;

    static const QRegularExpression ignored(QStringLiteral("\\b(?:") + kIgnoredWords.join(QLatin1Char('|')) +
                                            QStringLiteral(")\\b"));
    static const QRegularExpression nonLetters(QStringLiteral("[^A-Za-z]"));
    QString cleaned = name;
    // This must run before the other characters are removed, because the pattern needs the word
    // boundaries that joining destroys. Digits count as word characters, so "CDN2" is not matched
    // and its letters stay.
    cleaned.replace(ignored, QStringLiteral(" "));
    cleaned.remove(nonLetters);
    if (!cleaned.isEmpty()) {
        if (auto c = codeOf(cleaned)) return *c;
        if (regionCodes().contains(cleaned)) return cleaned;
        const QString stripped = stripProtocolPrefix(cleaned);
        if (stripped != cleaned) {
            if (auto c = codeOf(stripped)) return *c;
            if (regionCodes().contains(stripped)) return stripped;
        }
    }

    static const QRegularExpression letterRun(QStringLiteral("[A-Za-z]+"));
    QStringList runs;
    for (auto it = letterRun.globalMatch(name); it.hasNext();)
        runs << it.next().captured(0);
    // Words are tried from last to first, so the last region named wins: "HK-US" joins to the
    // unknown "HKUS" and then gives "US". In "HK Premium 3" the word "Premium" matches nothing and
    // the search goes on to "HK".
    for (auto r = runs.crbegin(); r != runs.crend(); ++r) {
        if (kIgnoredWords.contains(*r)) continue;
        if (regionCodes().contains(*r)) return *r;
        if (auto c = codeOf(*r)) return *c;
    }
    if (!runs.isEmpty() && name.startsWith(runs.first())) {
        if (regionCodes().contains(runs.first())) return runs.first();
        if (auto c = codeOf(runs.first())) return *c;
    }
    // Reached by names without Latin letters and also by lower-case ones such as "hk-01", since no
    // step ignores case. The result is therefore never empty.
    return QStringLiteral("Other");
}

// Returns a changed copy. Without a latency the previous figure stays, which settleCheckingNodes
// uses to keep an earlier measurement.
ServerNode withLatency(const ServerNode& node, NodeStatus status, std::optional<qint64> latencyMs) {
    ServerNode n = node;
    n.status = status;
    if (latencyMs) n.latencyMs = *latencyMs;
    n.region = regionOfNodeName(n.name);
    return n;
}

// Decides the type again from a typed node, by slightly different rules than detectNodeType: ids
// count only when positive, and for a type outside the three named ones, credentials outweigh a
// static key. An unknown type with both gives "ovra" here.
QString nodeTypeOf(const ServerNode& node) {
    const QString t = node.type.trimmed().toLower();
    if (t == QLatin1String("ovra_v2") || t == QLatin1String("anytls") || t == QLatin1String("morph"))
        return t;
    const bool hasStaticKey = !node.morphStaticPub.trimmed().isEmpty();
    const bool hasOvraCredentials = !node.psk.trimmed().isEmpty() || !node.aeadKey.trimmed().isEmpty() ||
                                    node.authId > 0 || node.nodeId > 0;
    return hasStaticKey && !hasOvraCredentials ? QStringLiteral("morph") : QStringLiteral("ovra");
}

// Compares position by position, so the same nodes in another order differ. Only name, status and
// latency count; two lists that differ just in a server or port are reported as the same.
bool sameNodeList(const std::vector<ServerNode>& a, const std::vector<ServerNode>& b) {
    if (&a == &b) return true;
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || a[i].status != b[i].status || a[i].latencyMs != b[i].latencyMs)
            return false;
    return true;
}

// Ends every running check without a new measurement, so no node in the result is still checking.
// A checking node with latency 85 becomes ok and keeps 85; one with 0 or less becomes a timeout
// with -1. Other nodes are copied unchanged, in the same order.
std::vector<ServerNode> settleCheckingNodes(const std::vector<ServerNode>& nodes) {
    const bool any = std::any_of(nodes.begin(), nodes.end(),
                                 [](const auto& n) { return n.status == NodeStatus::checking; });
    if (!any) return nodes;
    std::vector<ServerNode> out;
    out.reserve(nodes.size());
    for (const auto& n : nodes) {
        if (n.status != NodeStatus::checking)
            out.push_back(n);
        else if (n.latencyMs > 0)
            out.push_back(withLatency(n, NodeStatus::ok));
        else
            out.push_back(withLatency(n, NodeStatus::timeout, -1));
    }
    return out;
}

QString connectionStatusName(ConnectionStatus status) {
    switch (status) {
        case ConnectionStatus::disconnected:
            return QStringLiteral("disconnected");
        case ConnectionStatus::connecting:
            return QStringLiteral("connecting");
        case ConnectionStatus::connected:
            return QStringLiteral("connected");
        case ConnectionStatus::disconnecting:
            return QStringLiteral("disconnecting");
        case ConnectionStatus::error:
            return QStringLiteral("error");
    }
    // Reached only by a value outside the enumerators, which gives a null string. The switch has
    // no default case, so a compiler can warn when a new status is not handled.
    return {};
}

// The error always carries over from the old state, even when a new status is given; a caller that
// wants it cleared has to build the state itself.
ConnectionState withMessage(const ConnectionState& state, const QString& message,
                            std::optional<ConnectionStatus> status) {
    return ConnectionState{status.value_or(state.status), message, state.error};
}

QString routingModeName(RoutingMode mode) {
    return mode == RoutingMode::rule ? QStringLiteral("rule") : QStringLiteral("global");
}

QString engineModeText(EngineMode mode) {
    return mode == EngineMode::systemProxy ? QStringLiteral("proxy") : QStringLiteral("tun");
}

// Builds a text key from both modes, for example "platform=windows|engine=tun|routing=rule". The
// platform part is fixed, so two scopes are equal exactly when the engine and routing texts are.
QString latencyScope(EngineMode engine, RoutingMode routing) {
    return QStringLiteral("platform=windows|engine=") + engineModeText(engine) + QStringLiteral("|routing=") +
           routingModeName(routing);
}

}  // namespace brenlow::foundation
