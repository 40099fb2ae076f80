/*
 * Filters log lines, strips secrets and addresses from them, keeps them in a bounded in-memory
 * ring, echoes them to a console sink and files a support ticket by itself when errors call for
 * one. A plain line goes through the drop rules, sanitising, truncation and then record. An event
 * is compacted first, judged as a whole, sanitised member by member, split if long, and joins the
 * same path at record. Errors are counted there before the entry is appended or folded, and the
 * count, or one critical error, starts the ticket timer. Time windows and cooldowns use the
 * injected clock's monotonic time.
 */
#include "foundation/log_service.hpp"

#include <QRegularExpression>
#include <QSysInfo>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdio>

#include "foundation/json_text.hpp"

namespace brenlow::foundation {

namespace json = boost::json;

namespace {

QRegularExpression compile(const QString& pattern, bool caseless = false) {
    QRegularExpression r(
        pattern, caseless ? QRegularExpression::CaseInsensitiveOption : QRegularExpression::NoPatternOption);
    // Compiles the pattern right away instead of at a later match. The callers hold the results in
    // function-local statics, so the cost is paid once per pattern.
    r.optimize();
    return r;
}

// The comparison is case-sensitive. Callers that pass a lower-cased message must therefore list
// their needles in lower case, or they can never match.
bool containsAny(const QString& text, std::initializer_list<const char*> needles) {
    for (const char* n : needles)
        if (text.contains(QLatin1String(n))) return true;
    return false;
}

// Compares the whole tag with its exact case: "Tunnel" is found, "tunnel" and "Tunnel2" are not.
bool tagIn(const QString& tag, std::initializer_list<const char*> tags) {
    for (const char* t : tags)
        if (tag == QLatin1String(t)) return true;
    return false;
}

// Accepts compact JSON, a single-quoted dictionary and a bare phase= pair. The JSON form has no
// space after the colon, which is how json::serialize writes it, so logEvent's text is recognised.
// The quoted forms need the closing quote and so match the whole phase name.
bool namesPhase(const QString& message, const QString& phase) {
    return message.contains(QStringLiteral("\"phase\":\"") + phase + QLatin1Char('"')) ||
           message.contains(QStringLiteral("'phase':'") + phase + QLatin1Char('\'')) ||
           message.contains(QStringLiteral("phase=") + phase);
}

bool namesAnyPhase(const QString& message, std::initializer_list<const char*> phases) {
    for (const char* p : phases)
        if (namesPhase(message, QLatin1String(p))) return true;
    return false;
}

QString levelLabel(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return QStringLiteral("DBG");
        case LogLevel::info:
            return QStringLiteral("INF");
        case LogLevel::warn:
            return QStringLiteral("WRN");
        case LogLevel::error:
            return QStringLiteral("ERR");
    }
    // Reached only by a value that no case above lists.
    return {};
}

// The variable is trimmed and lower-cased, so " WARN " works. Unset, empty or unknown text leaves
// the fallback in force.
LogLevel consoleLevelFromEnv(LogLevel fallback) {
    const QByteArray v = qgetenv("BRENLOW_CONSOLE_LEVEL").trimmed().toLower();
    if (v == "debug") return LogLevel::debug;
    if (v == "info") return LogLevel::info;
    if (v == "warn") return LogLevel::warn;
    if (v == "error") return LogLevel::error;
    return fallback;
}

}  // namespace

namespace logrules {

// The long pattern ignores case. ERR, ERROR, WRN and WARN are tried as whole words, the other
// words anywhere in the text. Counters need a value that starts with 1 to 9: "dialErr=3" counts as
// an error, "dialErr=0" does not. A missing srs counts too, unless the line also says that the
// routing is proxy_all.
bool isErrorLike(const QString& message) {
    static const QRegularExpression pattern = compile(
        QStringLiteral(
            "(\\b(?:ERR|ERROR|WRN|WARN)\\b|fail(?:ed|ure)?|error|timeout|exception|panic|fatal|stall|"
            "refused|reset by peer|unreachable|handshake|certificate|auth failed|not ready|stuck|crash|"
            "nil/invalid|invalid response|sendProviderMessage timeout|data plane|pump backpressure|"
            "ECONN|EHOST|ENET|dialErr=[1-9]\\d*|firstByteStall=[1-9]\\d*|pumpDrop=[1-9]\\d*|"
            "aborted=[1-9]\\d*)"),
        true);
    if (pattern.match(message).hasMatch()) return true;
    return message.contains(QLatin1String("srs=missing")) &&
           !message.contains(QLatin1String("routing eff=proxy_all"));
}

bool isNoise(const QString& tag, const QString& message) {
    // Must stay first: it lets an error-like line through even for tags that the next rule would
    // silence completely.
    if (isErrorLike(message)) return false;
    if (tagIn(tag, {"Tunnel", "UDP", "PreRank"})) return true;
    if (tag == QLatin1String("API"))
        return message.startsWith(QLatin1String("probe result:")) ||
               message.contains(QLatin1String("locked lowest-latency API"));
    if (tag == QLatin1String("App"))
        return containsAny(message, {"back to foreground", "entered background"});
    if (tag == QLatin1String("RegionAuto"))
        return message == QLatin1String("post-connect: region auto disabled") ||
               containsAny(message,
                           {"_disposeRegionSelector reason=region auto disabled", "switchRegion noop"});
    // An event of this tag survives only with a result summary. compactEventFields writes both
    // counts when the event carries a results object, so this rule has to be asked after
    // compacting, as logEvent does.
    if (tag == QLatin1String("UrlTest"))
        return !message.contains(QLatin1String("\"resultCount\"")) &&
               !message.contains(QLatin1String("\"okCount\""));
    if (tag == QLatin1String("FastPath"))
        return namesAnyPhase(
            message, {"global_auto_pool", "cache_cold_pre_rank", "cache_cold_skip_pre_rank", "pick_start_tag",
                      "post_connect_fair_settle", "post_connect_fair_settle_done"});
    if (tag == QLatin1String("NodeAuto"))
        return namesAnyPhase(message,
                             {"check_start", "check_ranked", "fast_settle_start", "fast_settle_skip"});
    return false;
}

// Relies on the order of the LogLevel values: whatever is below info is dropped, whatever is above
// info is kept unseen, and only info lines are judged by tag and text.
bool shouldDrop(LogLevel level, const QString& tag, const QString& message) {
    if (level < LogLevel::info) return true;
    if (level != LogLevel::info) return false;
    if (isNoise(tag, message)) return true;
    // For these tags the default is reversed: an info line is dropped unless it sounds serious.
    // isErrorLike already knows the English words of this pattern, so what the pattern adds is the
    // Chinese ones.
    if (tagIn(tag, {"ExtLog", "LegacyAPI", "NativeNE"})) {
        static const QRegularExpression serious = compile(
            QStringLiteral("(fail|error|timeout|exception|panic|fatal|stall|失败|异常|超时|崩溃|停滞)"),
            true);
        if (!serious.match(message).hasMatch() && !isErrorLike(message)) return true;
    }
    return tag == QLatin1String("Network") && message.contains(QLatin1String("none/other"));
}

// Errors keep their full length. Other lines are cut to 600 UTF-16 units plus three dots, so a
// line of 601 units ends up as 603.
QString truncate(LogLevel level, const QString& message) {
    if (level == LogLevel::error || message.size() <= 600) return message;
    return message.left(600) + QStringLiteral("...");
}

namespace {

// Key names whose values are secrets, as the last word of a longer name too ("subscribe_token").
const QString kSecretKey = QStringLiteral(
    "[A-Za-z0-9_.-]*(?:password|passwd|pwd|token|secret|psk|app_grant|aead_key|resume_ticket)|auth|"
    "authorization");
// Header names whose values are secrets: the cookies and any name ending in "key" ("X-Api-Key").
const QString kSecretHeader = QStringLiteral("set-cookie|cookie|[A-Za-z0-9_-]*key");
// Key names whose values are addresses ("server", "client_ip", "peerAddr").
const QString kAddressKey =
    QStringLiteral("[A-Za-z_]*(?:ip|addr|address|host|server|peer|remote|target|dst|src|dest)");
// An IPv4 address written as one 32-bit number: 8 to 10 digits (below 16777216 is 0.x.x.x).
const QString kDecimalAddress = QStringLiteral("\\d{8,10}");

}  // namespace

// Applies the rules one after another to the whole text, each working on the output of the one
// before, so their order is part of the result. Secrets go first and addresses after them. Several
// secret rules refuse a value that already reads <redacted>, which keeps a later rule from eating
// into an earlier replacement.
QString sanitize(const QString& input) {
    struct Rule {
        QRegularExpression pattern;
        QString replacement;
    };
    // Built on the first call and reused afterwards. A new rule must be placed with regard to what
    // its neighbours have already replaced.
    static const std::vector<Rule> rules = [] {
        std::vector<Rule> r;
        // Removes terminal colour codes, also those that have lost their escape character and read
        // "[36m".
        r.push_back({compile(QStringLiteral("\\x1b\\[[\\d;]*m|\\[[\\d;]*m")), QString()});
        // Removes an id with an elapsed time in brackets, such as "[2711 15ms]" or "[2711 1.5s]".
        r.push_back({compile(QStringLiteral("\\[\\d+ \\d+(\\.\\d+)?m?s\\]")), QString()});
        // Has to run before the IPv6 rule, which would take the hours, minutes and seconds for
        // address groups and leave the date followed by a star. The entry still has a time of its
        // own from clock_.localNow().
        r.push_back({compile(QStringLiteral("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}")), QString()});
        // The value ends at the next & or white space, so the other parameters stay readable:
        // "?token=abc&x=1" becomes "?token=<redacted>&x=1".
        r.push_back(
            {compile(QStringLiteral(
                         "([?&](?:token|app_grant|access_token|refresh_token|auth|authorization)=)[^&\\s]+"),
                     true),
             QStringLiteral("\\1<redacted>")});
        // Keys, hashes and tokens written in hexadecimal, wherever they stand.
        r.push_back({compile(QStringLiteral("[0-9a-fA-F]{32,}")), QStringLiteral("<redacted>")});
        // Cookie headers to the end of their line (or quote); key headers up to a separator.
        r.push_back({compile(QStringLiteral("(?<![A-Za-z0-9_-])((?:set-cookie|cookie)[\"']?\\s*:\\s*[\"']?)"
                                            "(?!<redacted>)[^\\r\\n\"']+"),
                             true),
                     QStringLiteral("\\1<redacted>")});
        r.push_back({compile(QStringLiteral("(?<![A-Za-z0-9_-])([A-Za-z0-9_-]*key[\"']?\\s*:\\s*[\"']?)"
                                            "(?!<redacted>)[^\\s,;\"']+"),
                             true),
                     QStringLiteral("\\1<redacted>")});
        // Needs at least eight characters after the scheme, so prose such as "bearer token" keeps
        // its second word.
        r.push_back({compile(QStringLiteral("\\b(Bearer\\s+)[A-Za-z0-9._~+/=-]{8,}"), true),
                     QStringLiteral("\\1<redacted>")});
        // Credentials after an authentication scheme ("Authorization: Basic dXNlcjpwYXNz").
        r.push_back(
            {compile(QStringLiteral("\\b((?:Proxy-)?Authorization[\"']?\\s*[:=]\\s*[\"']?(?!Bearer\\b)"
                                    "[A-Za-z]+\\s+)[A-Za-z0-9._~+/=-]+"),
                     true),
             QStringLiteral("\\1<redacted>")});
        r.push_back({compile(QStringLiteral("\\b(Basic\\s+)[A-Za-z0-9._~+/=-]{8,}"), true),
                     QStringLiteral("\\1<redacted>")});
        // JSON (or quoted dictionary) members that carry a secret, whatever the value's type;
        // also inside JSON text that is itself quoted in JSON (\"token\":\"...\").
        r.push_back(
            {compile(QStringLiteral("((\\\\*[\"'])(?:") + kSecretKey +
                         QStringLiteral(")\\2\\s*:\\s*)(?:\"(?:[^\"\\\\]|\\\\.)*\"|'(?:[^'\\\\]|\\\\.)*'|"
                                        "\\\\+[\"'](?:(?!\\\\+[\"']).)*\\\\+[\"']|[^,}\\]\\s\\\\]+)"),
                     true),
             QStringLiteral("\\1\\2<redacted>\\2")});
        // key=value and key: value pairs outside a query ("password=hunter2", "token: abc").
        r.push_back(
            {compile(QStringLiteral("\\b((?:") + kSecretKey +
                         QStringLiteral(")\\s*[=:]\\s*)(?![A-Za-z]*\\s*<redacted>)(?:\"[^\"]*\"|'[^']*'|"
                                        "[^&\\s,;)\\]\"']+)"),
                     true),
             QStringLiteral("\\1<redacted>")});
        // Where the earlier rules have left "Bearer <redacted>", the six letters of the scheme are
        // too short for this match, so the scheme stays readable beside the replacement.
        r.push_back(
            {compile(QStringLiteral(
                         "\\b(Authorization|X-Subscribe-Token|X-Sync-Token)([:=]\\s*)[A-Za-z0-9._~+/=-]{8,}"),
                     true),
             QStringLiteral("\\1\\2<redacted>")});
        // The token of a subscription link.
        r.push_back({compile(QStringLiteral("(/s/)(?!<redacted>)[A-Za-z0-9._~+%=-]+"), true),
                     QStringLiteral("\\1<redacted>")});
        // User and password of a URL, and the local part of an e-mail address.
        r.push_back({compile(QStringLiteral("(://)[^/\\s@]+@")), QStringLiteral("\\1*@")});
        // The lookahead demands a dotted domain but does not consume it. The domain rule further
        // down then replaces that part, so a full address ends as "*@*".
        r.push_back({compile(QStringLiteral(
                         "[A-Za-z0-9._%+-]+@(?=[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)*\\.[A-Za-z]{2,})")),
                     QStringLiteral("*@")});
        // Leaves a port behind the address in place, unlike the general IPv4 rule below. A short
        // one such as ":53" therefore survives here, while the last rule removes ports of four or
        // five digits.
        r.push_back({compile(QStringLiteral("198\\.18\\.\\d+\\.\\d+")), QStringLiteral("*")});
        r.push_back({compile(QStringLiteral("fc00::[0-9a-fA-F]+")), QStringLiteral("*")});
        // IPv4 with a part in hexadecimal ("0xc0.0xa8.1.1", "10.0x1.2.3").
        r.push_back(
            {compile(QStringLiteral("\\b(?=(?:[0-9a-fA-FxX]+\\.){0,3}0[xX])(?:(?:0[xX][0-9a-fA-F]{1,8}|"
                                    "\\d{1,10})\\.){1,3}(?:0[xX][0-9a-fA-F]{1,8}|\\d{1,10})\\b(:\\d+)?")),
             QStringLiteral("*")});
        // Four dotted numbers are enough to match, so a four-part version number is replaced as
        // well.
        r.push_back({compile(QStringLiteral("\\d+\\.\\d+\\.\\d+\\.\\d+(:\\d+)?")), QStringLiteral("*")});
        // IPv4 as one number: in hexadecimal anywhere; in decimal where it stands for an address
        // (a URL's host, before a port, as the value of an address key), since a bare decimal
        // number is as likely a byte count or a time.
        r.push_back({compile(QStringLiteral("\\b0[xX][0-9a-fA-F]{7,8}\\b(:\\d+)?")), QStringLiteral("*")});
        // The optional group steps over the "*@" that the credentials rule may have left. The
        // lookahead rejects a further digit or a dot, so a host name that begins with digits and a
        // dot is not cut in the middle here.
        r.push_back(
            {compile(QStringLiteral("(://(?:[^/\\s@]*@)?)\\d{1,10}(?![\\d.])")), QStringLiteral("\\1*")});
        r.push_back({compile(QStringLiteral("\\b") + kDecimalAddress + QStringLiteral(":\\d{1,5}\\b")),
                     QStringLiteral("*")});
        // The key decides: "peer=16909060" becomes "peer=*", while "bytes=16909060" keeps its
        // number.
        r.push_back(
            {compile(QStringLiteral("\\b((?:") + kAddressKey + QStringLiteral(")[\"']?\\s*[=:]\\s*[\"']?)") +
                         kDecimalAddress + QStringLiteral("\\b"),
                     true),
             QStringLiteral("\\1*")});
        // Two colons are the minimum, so a plain name with a port does not match. Groups may be
        // empty, which admits the :: shorthand.
        r.push_back({compile(QStringLiteral("\\[?([0-9a-fA-F]{0,4}:){2,7}[0-9a-fA-F]{0,4}\\]?(:\\d+)?")),
                     QStringLiteral("*")});
        // Matches by shape only, a last label of two or more letters, so a file name such as
        // "config.json" turns into "*" too.
        r.push_back({compile(QStringLiteral("[a-zA-Z0-9][-a-zA-Z0-9.]+\\.[a-zA-Z]{2,}(:\\d+)?")),
                     QStringLiteral("*")});
        // A number after a quote and a colon is a JSON member ("delayMs":8000), not a port.
        r.push_back({compile(QStringLiteral("(?<![\"']):\\d{4,5}\\b")), QString()});
        return r;
    }();
    QString s = input;
    for (const auto& rule : rules)
        s.replace(rule.pattern, rule.replacement);
    return s;
}

namespace {

// The whole key must match, so "subscribe_token" and "X-Api-Key" are secret but "tokenCount" is
// not. The header names are included because events may carry headers as members.
bool isSecretKey(std::string_view key) {
    static const QRegularExpression pattern = compile(
        QStringLiteral("^(?:") + kSecretKey + QLatin1Char('|') + kSecretHeader + QStringLiteral(")$"), true);
    return pattern.match(jsontext::qstr(key)).hasMatch();
}

// Matches the whole key as well: "client_ip" qualifies, "ipCount" does not.
bool isAddressKey(std::string_view key) {
    static const QRegularExpression pattern =
        compile(QStringLiteral("^(?:") + kAddressKey + QStringLiteral(")$"), true);
    return pattern.match(jsontext::qstr(key)).hasMatch();
}

json::string sanitizedText(std::string_view text) {
    return json::string(logrules::sanitize(jsontext::qstr(text)).toStdString());
}

// Rewrites one event member in place, judged first by its key and then by its type. Booleans,
// nulls and numbers outside the address case pass unchanged.
void sanitizeValue(json::value& v, std::string_view key) {
    // Tested before the type, so an object or array under a secret key disappears completely and
    // is not searched for secrets member by member.
    if (isSecretKey(key)) {
        v = "<redacted>";
        return;
    }
    if (v.is_string()) {
        v = sanitizedText(v.as_string());
    } else if (v.is_array()) {
        // Items inherit the key of their array, so a list of decimal addresses under "server" is
        // masked like a single one.
        for (auto& item : v.as_array())
            sanitizeValue(item, key);
    } else if (v.is_object()) {
        // Recursion runs through sanitizeEventFields, where nested members are judged by their own
        // keys and the outer key no longer counts.
        v = logrules::sanitizeEventFields(v.as_object());
    } else if (isAddressKey(key)) {
        // A 32-bit number under an address key is an IPv4 address in decimal.
        const auto n = jsontext::integerOf(v);
        // Small numbers stay, so {"server": 443} is unchanged, while 16909060 under the same key
        // becomes "*".
        if (n && *n >= 16'777'216 && *n <= 4'294'967'295) v = "*";
    }
}

}  // namespace

// Builds a new object and leaves the input as it is. The result can have fewer members than the
// input, since different node names may be reduced to the same text.
json::object sanitizeEventFields(const json::object& fields) {
    json::object out;
    for (const auto& kv : fields) {
        json::value v = kv.value();
        // Uses the original key. After sanitising, the key may be only a star and would no longer
        // tell what kind of value it holds.
        sanitizeValue(v, kv.key());
        // Keys are sanitised too (a result map is keyed by node); a key that collides keeps the later value.
        out[sanitizedText(kv.key())] = std::move(v);
    }
    return out;
}

// Needs two signs at once, a failed download or connection step and a network cause. The text must
// already be in lower case. accountError relies on this group twice: such an error is not worth a
// ticket alone, but a series of them is.
bool isUpdateDownloadNetworkError(const QString& tag, const QString& lower) {
    return tag == QLatin1String("Update") &&
           containsAny(lower, {"download failed", "stream failed", "connect failed", ".apk"}) &&
           containsAny(lower, {"network is unreachable", "os error 101", "failed host lookup",
                               "no address associated with hostname", "software caused connection abort",
                               "os error 103", "connection closed while receiving data"});
}

namespace {

// Recognises a device without a usable network. The text must show a missing network and a local
// dialling sign, must not show that a remote side was reached or timed out, and must come from one
// of four tags. For "Core", "dial direct: network is unreachable" is transient; with "handshake"
// added it is not.
bool isTransientNetworkError(const QString& tag, const QString& lower) {
    return containsAny(lower,
                       {"network is unreachable", "os error 101", "active=null", "valid=false", "dns4=0"}) &&
           containsAny(lower, {"active=null", "valid=false", "dns4=0", "protect attempt", "protect_failed",
                               "direct", "ovradialer"}) &&
           !containsAny(lower, {"first-byte", "serverhello", "handshake", "auth", "certificate",
                                "connection timed out", "i/o timeout", "reset by peer", "refused"}) &&
           tagIn(tag, {"NativeNE", "Tunnel", "Network", "Core"});
}

}  // namespace

// Everything is worth a ticket unless an exclusion applies, so an unfamiliar error counts. The
// "URLTest all failed" test reads the original spelling, the others the lower-cased text.
bool isTicketWorthyError(const QString& tag, const QString& message) {
    const QString lower = message.toLower();
    if (tag == QLatin1String("Check") && message.startsWith(QLatin1String("URLTest all failed")))
        return false;
    if (isUpdateDownloadNetworkError(tag, lower)) return false;
    if (isTransientNetworkError(tag, lower)) return false;
    // Both marks are required: the probe timeout is forgiven only when the message also says that
    // the old egress was retained.
    if (lower.contains(QLatin1String("code=pre_swap_probe_timeout")) &&
        lower.contains(QLatin1String("old_egress_retained=true")))
        return false;
    return true;
}

// A subset of the ticket-worthy errors, so the exclusions there win over the phrases here. Either
// a data-plane word meets a word for standing still, as in "Data plane stuck", or one of the fixed
// phrases is enough. accountError then skips the wait for a second error.
bool isCriticalDataPlaneError(const QString& tag, const QString& message) {
    if (!isTicketWorthyError(tag, message)) return false;
    if (!tagIn(tag, {"Tunnel", "Core", "Conn", "NativeNE", "Tessel"})) return false;
    const QString l = message.toLower();
    if (containsAny(l, {"data plane", "dataplane"}) &&
        containsAny(l, {"stall", "stuck", "blocked", "frozen", "hang"}))
        return true;
    return containsAny(l, {"first-byte stall", "first-byte timeout", "firstbytestall=", "likely dead tunnel",
                           "reverse-mux stall", "pump backpressure", "core stuck"});
}

namespace {

// Reduces an object to those listed members that have a non-empty text. An object without such
// members, like an item that is no object, falls through to its plain text form.
json::value summarise(const json::value& item) {
    if (item.is_object()) {
        json::object out;
        for (const char* key : {"tag", "type", "region", "status", "latencyMs", "preRankMs", "cachedMs"}) {
            const auto* v = item.as_object().if_contains(key);
            if (v == nullptr || v->is_null()) continue;
            if (jsontext::textOf(*v).isEmpty()) continue;
            out[key] = *v;
        }
        if (!out.empty()) return out;
    }
    return json::string(jsontext::textOf(item).toStdString());
}

// Copies `in` without `key` (insertion order kept) and appends `extra`.
json::object without(const json::object& in, std::string_view key) {
    json::object out;
    for (const auto& kv : in)
        if (kv.key() != key) out[kv.key()] = kv.value();
    return out;
}

// Replaces a list by its size and a short sample: seven entries under "nodes" become "nodesCount"
// 7 and a "nodesSample" from the first five. A member that is absent or no array leaves the object
// unchanged, and an empty list gives only the count 0.
json::object compactList(const json::object& in, std::string_view key) {
    const auto* v = in.if_contains(key);
    if (v == nullptr || !v->is_array()) return in;
    const auto& list = v->as_array();
    json::object out = without(in, key);
    out[std::string(key) + "Count"] = static_cast<std::int64_t>(list.size());
    if (!list.empty()) {
        json::array sample;
        for (std::size_t i = 0; i < list.size() && i < 5; ++i) {
            // A null entry is left out but still uses up one of the five positions, so null
            // followed by six nodes yields four samples.
            if (list[i].is_null()) continue;
            sample.push_back(summarise(list[i]));
        }
        out[std::string(key) + "Sample"] = std::move(sample);
    }
    return out;
}

// Decides whether a test result is a success. Numbers are taken as they are and strings only if
// they hold a whole number, so "40" counts and "timeout" does not. Zero is a success; a negative
// value is not.
std::optional<double> okLatency(const json::value& v) {
    double ms;
    if (v.is_int64())
        ms = static_cast<double>(v.as_int64());
    else if (v.is_uint64())
        ms = static_cast<double>(v.as_uint64());
    else if (v.is_double())
        ms = v.as_double();
    else if (v.is_string()) {
        bool ok = false;
        ms = static_cast<double>(
            QString::fromUtf8(v.as_string().data(), v.as_string().size()).trimmed().toLongLong(&ok));
        if (!ok) return std::nullopt;
    } else
        return std::nullopt;
    if (ms < 0) return std::nullopt;
    return ms;
}

}  // namespace

// Shrinks the bulky lists of three tags before an event is judged, sanitised and split. Events of
// other tags come back as an unchanged copy.
json::object compactEventFields(const QString& tag, const json::object& fields) {
    json::object out = fields;
    if (tag == QLatin1String("FastPath") || tag == QLatin1String("NodeAuto")) {
        for (const char* k : {"pool", "nodes", "ranking"})
            out = compactList(out, k);
        // Here the pointer leads into the object being edited. compactList returns a separate
        // object, so the new value is complete before it overwrites the one it was read from.
        if (auto* d = out.if_contains("decision"); d && d->is_object()) {
            *d = compactList(d->as_object(), "candidates");
        }
        return out;
    }
    if (tag == QLatin1String("UrlTest")) {
        // The lookups go to the untouched input, so the pointers stay valid while the output is
        // rebuilt by without.
        if (auto* n = fields.if_contains("nodes"); n && n->is_array()) {
            const auto list = n->as_array();
            out = without(out, "nodes");
            out["nodeCount"] = static_cast<std::int64_t>(list.size());
            if (!list.empty()) {
                json::array tags;
                for (std::size_t i = 0; i < list.size() && i < 3; ++i) {
                    QString t;
                    if (list[i].is_object()) {
                        const auto* tv = list[i].as_object().if_contains("tag");
                        t = tv ? jsontext::textOf(*tv) : QString();
                    } else {
                        t = jsontext::textOf(list[i]);
                    }
                    if (!t.isEmpty()) tags.emplace_back(t.toStdString());
                }
                out["sampleTags"] = std::move(tags);
            }
        }
        // Keeps the counts and the three fastest results. From a=90, b=-1 and c="40" come
        // resultCount 3, okCount 2 and a top list with c before a. Without a success the top list
        // is present but empty.
        if (auto* r = fields.if_contains("results"); r && r->is_object()) {
            const auto results = r->as_object();
            out = without(out, "results");
            // isNoise searches for this name and for okCount in the encoded event, so renaming
            // them here would make it drop UrlTest summaries.
            out["resultCount"] = static_cast<std::int64_t>(results.size());
            std::vector<std::pair<double, std::pair<QString, QString>>> ok;
            for (const auto& kv : results) {
                if (auto ms = okLatency(kv.value()))
                    ok.push_back({*ms,
                                  {QString::fromUtf8(kv.key().data(), kv.key().size()),
                                   jsontext::textOf(kv.value())}});
            }
            out["okCount"] = static_cast<std::int64_t>(ok.size());
            // A stable sort leaves results with equal latency in the order in which the event
            // listed them.
            std::stable_sort(ok.begin(), ok.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            json::array top;
            for (std::size_t i = 0; i < ok.size() && i < 3; ++i)
                top.emplace_back((ok[i].second.first + QLatin1Char('=') + ok[i].second.second.trimmed() +
                                  QStringLiteral("ms"))
                                     .toStdString());
            out["top"] = std::move(top);
        }
    }
    return out;
}

}  // namespace logrules

LogService::LogService(Clock& clock, ConsoleSink console, Settings settings)
    : clock_(clock), console_(std::move(console)), settings_(std::move(settings)) {
    // The environment has the last word over the level passed in the settings.
    settings_.consoleLevel = consoleLevelFromEnv(settings_.consoleLevel);
}

LogService::~LogService() {
    // The timer's callback captures this, so it must not fire once the service is gone.
    autoTicketTimer_.cancel();
}

// Created on first use and shared from then on. Each line is written to standard output as UTF-8
// and flushed at once, so it shows up immediately even when the output is a pipe.
LogService& LogService::instance() {
    static LogService service(
        systemClock(),
        [](const QString& line) {
            std::fputs(line.toUtf8().constData(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        },
        Settings{.osVersion = QSysInfo::productVersion()});
    return service;
}

void LogService::log(LogLevel level, const QString& tag, const QString& raw) {
    // Judges the raw text, so a dropped line costs no sanitising and is not counted as an error.
    if (logrules::shouldDrop(level, tag, raw)) return;
    accept(level, tag, raw);
}

void LogService::accept(LogLevel level, const QString& tag, const QString& raw) {
    // Sanitised before the cut, so a cut never leaves the head of a token or address that the
    // patterns would no longer recognise; every tag is sanitised, since the ring goes to support.
    record(level, tag, logrules::truncate(level, logrules::sanitize(raw)));
}

// Expects a message that is already sanitised; accept and logEvent see to that before they call
// it. Errors are counted ahead of folding, so a repeat that adds no line to the ring still counts
// towards the automatic ticket.
void LogService::record(LogLevel level, const QString& tag, const QString& message) {
    if (level == LogLevel::error) accountError(tag, message);
    LogEntry entry{clock_.localNow(), level, tag, message, {}, 1, clock_.monotonicMs()};
    appendOrFold(std::move(entry));
}

// Stores an entry or folds it into an earlier one. Apart from the exempt tags, entries are the
// same if level, tag and the first 220 characters agree, and a repeat is folded within ten seconds
// of the last sighting. Each repeat renews that time, so a line that comes every five seconds
// stays folded for as long as it goes on.
void LogService::appendOrFold(LogEntry entry) {
    const bool neverFolded = tagIn(entry.tag, {"Tunnel", "UDP", "Core", "EngineMode", "Routing", "API",
                                               "Node", "FastPath", "NodeAuto", "UrlTest", "CoreLifecycle"});
    if (!neverFolded) {
        const qint64 now = clock_.monotonicMs();
        const QString key = QString::number(static_cast<int>(entry.level)) + QLatin1Char('|') + entry.tag +
                            QLatin1Char('|') + entry.message.left(220);
        auto it = dedupe_.find(key);
        if (it != dedupe_.end() && now - it->lastSeenMs < 10'000) {
            it->count += 1;
            it->lastSeenMs = now;
            // The count becomes visible only while the line is still the newest in the ring. For
            // A, A, B, A in quick succession the ring holds A with count 2 and then B; the last A
            // raises the count in the table only.
            if (!ring_.empty() && ring_.back().dedupeKey == key) {
                LogEntry folded = ring_.back();
                folded.repeatCount = it->count;
                ring_.back() = std::move(folded);
            }
            // Leaves before the echo, so folded repeats do not reach the console either.
            return;
        }
        // Replaces an expired record of the same key, which restarts its count at 1.
        dedupe_.insert(key, DedupeRecord{now, 1});
        // Pruning starts above 200 records and removes those unseen for more than 30 seconds. That
        // is longer than the folding window, so a record that could still fold a repeat is kept,
        // and the table may exceed 200 while they are all recent.
        if (dedupe_.size() > 200) {
            for (auto d = dedupe_.begin(); d != dedupe_.end();) {
                if (now - d->lastSeenMs > 30'000)
                    d = dedupe_.erase(d);
                else
                    ++d;
            }
        }
        entry.dedupeKey = key;
    }
    // Level and echo text are taken before the entry is moved into the ring, after which its
    // strings must not be read.
    const LogLevel level = entry.level;
    const QString echo = QLatin1Char('[') + levelLabel(level) + QStringLiteral("] [") + entry.tag +
                         QStringLiteral("] ") + entry.message;
    ring_.push_back(std::move(entry));
    // Trims from the front, so the oldest entries go first.
    if (ring_.size() > static_cast<std::size_t>(settings_.ringSize))
        ring_.erase(ring_.begin(),
                    ring_.begin() + static_cast<std::ptrdiff_t>(ring_.size() - settings_.ringSize));
    // Info is the lowest level echoed, even if the console level is set to debug.
    if (level >= settings_.consoleLevel && level >= LogLevel::info) console_(echo);
}

// Decides when errors become a ticket. The first ordinary error only raises the count to 1, the
// second makes it 2 and schedules a delayed ticket, and a critical one schedules at once. After
// that autoTicket_ stops further scheduling while the count still rises.
void LogService::accountError(const QString& tag, const QString& message) {
    const bool worthy = logrules::isTicketWorthyError(tag, message);
    // The check on the right also advances the update-error window, so the short circuit matters:
    // it runs only for errors that are not worth a ticket by themselves.
    const bool escalated = !worthy && isRepeatedUpdateNetworkError(tag, message.toLower());
    if (!worthy && !escalated) {
        note(QStringLiteral("[LogService] auto-ticket suppressed for non-ticket error"));
        return;
    }
    // Lifts the count so that the increment below reaches 2, and an escalated series gets its
    // ticket without waiting for another error.
    if (escalated && countedErrors_ < 1) countedErrors_ = 1;
    countedErrors_ += 1;
    const bool critical = logrules::isCriticalDataPlaneError(tag, message);
    if (autoTicket_) return;
    if (critical) {
        autoTicket_ = true;
        scheduleAutoTicket(true);
    } else if (countedErrors_ > 1) {
        autoTicket_ = true;
        scheduleAutoTicket(false);
    }
}

// Counts update download errors in a window of ten minutes that starts with the first one and does
// not slide. Errors at minutes 0, 2, 5 and 9 make the fourth return true; at 0, 5 and 11 the third
// opens a new window with count 1.
bool LogService::isRepeatedUpdateNetworkError(const QString& tag, const QString& lower) {
    if (!logrules::isUpdateDownloadNetworkError(tag, lower)) return false;
    const qint64 now = clock_.monotonicMs();
    if (!updateWindowStartMs_ || now - *updateWindowStartMs_ > 600'000) {
        updateWindowStartMs_ = now;
        updateWindowCount_ = 1;
        return false;
    }
    updateWindowCount_ += 1;
    if (updateWindowCount_ >= 4) {
        // Clears the window, so the next escalation needs four new errors.
        updateWindowStartMs_.reset();
        updateWindowCount_ = 0;
        note(QStringLiteral("[LogService] repeated update download network errors escalated to auto-ticket"));
        return true;
    }
    return false;
}

void LogService::scheduleAutoTicket(bool critical) {
    QString text, reason;
    qint64 delay = 0;
    if (critical) {
        text = QStringLiteral(
            "[auto-ticket] Client hit a data-plane blocking critical error, submitting logs immediately");
        reason = QStringLiteral("data-plane blocking critical error");
    } else {
        // The number is fixed when the ticket is scheduled. Errors that arrive during the 30
        // seconds of waiting do not change the text.
        const QString n = QString::number(countedErrors_);
        delay = 30'000;
        text = QStringLiteral("[auto-ticket] Client accumulated ") + n +
               QStringLiteral(" errors, submitting logs for review");
        reason = n + QStringLiteral(" errors");
    }
    // Delivered from the event loop even at delay 0, so the line that triggered it is in the ring.
    autoTicketTimer_ = clock_.startTimer(delay, [this, text, reason] { submitTicket(text, reason); });
}

void LogService::submitTicket(const QString& text, const QString& reason) {
    const QString device = QStringLiteral("📱 Windows ") + settings_.osVersion +
                           QStringLiteral("\n📦 Brenlow ") + settings_.appVersion +
                           QStringLiteral("\n🤖 auto-ticket (") + reason + QLatin1Char(')');
    // The callback uses this, so the service has to outlive a submission under way. The outcome is
    // only noted; a failed ticket is not sent again from here.
    submitDiagnostics(device, text, [this, reason](TicketOutcome outcome) {
        if (outcome.ok) {
            note(QStringLiteral("[LogService] auto-ticket submitted (") + reason + QLatin1Char(')'));
            return;
        }
        note(QStringLiteral("[LogService] auto-ticket failed: ") +
             (outcome.statusCode ? QString::number(*outcome.statusCode) : QString()) + QLatin1Char(' ') +
             outcome.message.value_or(QString()));
    });
}

// Without a submitter the callback runs before this method returns, with a failure and no status
// code. Otherwise the callback is handed over to the submitter, and callers must cope with both
// timings.
void LogService::submitDiagnostics(const QString& deviceText, const QString& message,
                                   std::function<void(TicketOutcome)> done) {
    if (!submitter_) {
        done(TicketOutcome{false, std::nullopt, QStringLiteral("diagnostics upload unavailable")});
        return;
    }
    submitter_(deviceText, message, std::move(done));
}

// A later call replaces the earlier node completely, its host list included.
void LogService::setDiagnosticNode(const QString& host, const QString& tag, const QStringList& hosts) {
    node_ = DiagnosticNode{host, hosts, tag};
}

// Logs a failed core start and sends a ticket with its details. This path ignores the error count
// and autoTicket_ and has only its own cooldown. A failure that the permission check recognises is
// logged as skipped, sends nothing and does not start the cooldown.
void LogService::reportStartupFailure(const QString& detail, const QString& startTag) {
    if (vpnPermission_ && vpnPermission_(detail)) {
        json::object ev;
        ev["phase"] = "startup_failure_upload_skipped";
        ev["reason"] = "vpn_permission_required";
        ev["startTag"] = startTag.toStdString();
        ev["detail"] = detail.toStdString();
        logEvent(QStringLiteral("CoreLifecycle"), ev);
        return;
    }
    // Serves twice: its members go into the logged event under another phase name, and the whole
    // record becomes the body of the ticket.
    json::object record;
    record["phase"] = "start_core_failed";
    record["startTag"] = startTag.toStdString();
    record["detail"] = detail.toStdString();
    record["iosVersion"] = "";
    json::object ev;
    ev["phase"] = "startup_failure_upload";
    for (const auto& kv : record)
        if (kv.key() != "phase") ev[kv.key()] = kv.value();
    logEvent(QStringLiteral("CoreLifecycle"), ev);

    // One ticket per two minutes, measured from the last one sent. With failures at 0, 90 and 130
    // seconds the first and third are submitted; the suppressed one does not extend the wait.
    const qint64 now = clock_.monotonicMs();
    if (lastStartupTicketMs_ && now - *lastStartupTicketMs_ < 120'000) {
        note(QStringLiteral("[LogService] startup-failure ticket suppressed by cooldown"));
        return;
    }
    // Set before the outcome is known, so a failed upload uses up the cooldown as well.
    lastStartupTicketMs_ = now;
    // The ticket goes to support as the ring does: its detail (a process's error text) is
    // sanitised like every line.
    const QString text =
        QStringLiteral("[auto-ticket] Core startup failed, submitting diagnostics immediately\n") +
        QString::fromStdString(json::serialize(logrules::sanitizeEventFields(record)));
    submitTicket(text, QStringLiteral("core startup failure"));
}

// Stores a structured event at info level. It calls record directly, so the text is not sanitised
// a second time and truncate does not cut it; long events are split instead.
void LogService::logEvent(const QString& tag, const json::object& fields) {
    const json::object compact = logrules::compactEventFields(tag, fields);
    // The event is kept or dropped whole: judged per piece, a piece without the key the noise
    // rule looks for would be lost while its neighbours are kept.
    if (logrules::shouldDrop(LogLevel::info, tag, QString::fromStdString(json::serialize(compact)))) return;
    // The members are sanitised, never the encoded text: the text rules would read JSON syntax
    // as ports and addresses ("delayMs":8000) and break the event. No secret spans two pieces,
    // since there is none left to split.
    const QString clean = QString::fromStdString(json::serialize(logrules::sanitizeEventFields(compact)));
    if (clean.size() <= 560) {
        record(LogLevel::info, tag, clean);
        return;
    }
    // Rounds up: 1200 characters give 1719 / 520 = 3 pieces of 520, 520 and 160. The numbered
    // prefix lets a reader join them and keeps the pieces of one event from being folded into each
    // other.
    const qsizetype n = (clean.size() + 519) / 520;
    for (qsizetype i = 0; i < n; ++i)
        record(LogLevel::info, tag,
               QStringLiteral("chunk=") + QString::number(i + 1) + QLatin1Char('/') + QString::number(n) +
                   QLatin1Char(' ') + clean.mid(i * 520, 520));
}

}  // namespace brenlow::foundation
