/*
 * Turns server nodes into the JSON that the control API tests, posts it and reads the answers back
 * into a map of tag to milliseconds. streamWithReadiness waits for the core and then runs the
 * stream; the stream falls back to the batch route when it ends with another status or without
 * results. Both routes use the same node objects and the same rule for numbers. The not-ready flag
 * is shared by all three methods, and callers read it after a test to tell an unready core from an
 * empty answer.
 */
#include "connection/nodes/url_test_client.hpp"

#include "connection/nodes/node_selection.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "foundation/json_text.hpp"

namespace brenlow::connection {

using namespace foundation;
namespace json = boost::json;

namespace {

const QString kUrlTestLogTag = QStringLiteral("Tessel");

QString orElse(const QString& a, const QString& b) {
    return a.isEmpty() ? b : a;
}

json::object resultsJson(const UrlResults& results) {
    json::object out;
    for (auto it = results.constBegin(); it != results.constEnd(); ++it)
        out[it.key().toStdString()] = it.value();
    return out;
}

QByteArray testBody(const std::vector<ServerNode>& nodes, bool keyed) {
    return QByteArray::fromStdString(
        json::serialize(json::object{{"nodes", buildUrlTestNodes(nodes, keyed)}}));
}

// A numeric `ms` as whole milliseconds (a fraction is cut).
std::optional<qint64> msOf(const json::value& v) {
    // Cut towards zero: 35.7 gives 35, and 0.9 gives 0, which counts as a failed node.
    if (v.is_int64()) return v.as_int64();
    if (v.is_uint64()) return static_cast<qint64>(v.as_uint64());
    if (v.is_double()) return static_cast<qint64>(v.as_double());
    return std::nullopt;
}

}  // namespace

// The position is the index in the tested list, so the list must keep its order between the
// request and the lookup of results. It keeps two otherwise identical nodes apart.
QString probeKey(int position, const ServerNode& node) {
    return QString::number(position) + QLatin1Char('|') + nodeTypeOf(node) + QLatin1Char('|') +
           QString::number(node.nodeId) + QLatin1Char('|') + node.server + QLatin1Char(':') +
           QString::number(node.port) + QLatin1Char('|') + node.name;
}

// Gives one object per node, in list order. A type other than the three named ones takes the last
// branch.
json::array buildUrlTestNodes(const std::vector<ServerNode>& nodes, bool keyed) {
    json::array out;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const ServerNode& n = nodes[i];
        const QString type = nodeTypeOf(n);
        json::object o;
        o["tag"] = jsonText(keyed ? probeKey(static_cast<int>(i), n) : n.name);
        o["type"] = jsonText(type);
        o["server"] = jsonText(n.server);
        o["server_port"] = n.port;
        if (type == QLatin1String("morph")) {
            o["morph_static_pub"] = jsonText(n.morphStaticPub);
            o["morph_api_path"] = jsonText(orElse(n.morphApiPath, QStringLiteral("/api/v3/sync")));
            if (!n.morphSniRoot.isEmpty()) o["morph_sni_root"] = jsonText(n.morphSniRoot);
            o["sni"] = jsonText(orElse(n.sni, n.server));
            o["auth_id"] = n.authId;
            o["node_id"] = n.nodeId;
        } else if (type == QLatin1String("anytls")) {
            o["sni"] = jsonText(orElse(n.sni, n.server));
            o["password"] = jsonText(n.password);
            o["pool_size"] = n.poolSize;
            o["node_id"] = n.nodeId;
        } else if (type == QLatin1String("ovra_v2")) {
            o["ovra_v2_edge_psk"] = jsonText(n.psk);
            o["ovra_v2_aead_key"] = jsonText(n.aeadKey);
            o["ovra_v2_transport"] = jsonText(n.transport);
            // The first non-empty value of carrier SNI, SNI and server wins, so a node with
            // neither SNI sends its server address.
            o["ovra_v2_carrier_sni"] = jsonText(orElse(n.carrierSni, orElse(n.sni, n.server)));
            o["ovra_v2_ws_path"] = jsonText(orElse(n.wsPath, QStringLiteral("/api/sync")));
            o["ovra_v2_carrier_insecure_skip_verify"] = n.carrierInsecureSkipVerify;
            o["password"] = jsonText(n.password);
            o["node_id"] = n.nodeId;
            if (n.udpPort > 0) o["udp_port"] = n.udpPort;
        } else {
            o["psk"] = jsonText(n.psk);
            o["aead_key"] = jsonText(n.aeadKey);
            o["auth_id"] = n.authId;
            o["node_id"] = n.nodeId;
            // Unlike the other branches, this one sends an empty SNI as an empty string, with no
            // fallback to the server.
            o["sni"] = jsonText(n.sni);
            if (n.udpPort > 0) o["udp_port"] = n.udpPort;
        }
        out.push_back(std::move(o));
    }
    return out;
}

namespace {
UrlResults parseResultsValue(const json::value& v) {
    UrlResults out;
    if (v.is_object()) {
        const auto& obj = v.as_object();
        // A wrapper object is unwrapped by recursion and its other members are ignored. Without a
        // results member the object itself is read as tag to ms, skipping values that are not
        // numbers.
        if (const auto* r = obj.if_contains("results")) return parseResultsValue(*r);
        for (const auto& kv : obj)
            if (auto ms = msOf(kv.value())) out[jsontext::qstr(kv.key())] = *ms;
    } else if (v.is_array()) {
        for (const auto& e : v.as_array()) {
            if (!e.is_object()) continue;
            const auto* tag = jsontext::member(e.as_object(), "tag");
            const auto* ms = e.as_object().if_contains("ms");
            if (!tag || !ms) continue;
            const QString t = jsontext::textOf(*tag);
            const auto value = msOf(*ms);
            if (!t.isEmpty() && value) out[t] = *value;
        }
    }
    return out;
}
}  // namespace

UrlResults parseUrlTestResults(const QByteArray& body) {
    std::error_code ec;
    const json::value v = json::parse(body.toStdString(), ec);
    // Unreadable text gives the same empty map as a reply without results, so callers cannot tell
    // the two apart.
    if (ec) return {};
    return parseResultsValue(v);
}

// The output goes into the log event of streamWithReadiness, so a field added here is logged as
// well. Password, psk and AEAD key are not among the copied fields.
json::array urlTestNodeSummaries(const std::vector<ServerNode>& nodes) {
    json::array out;
    for (const auto& n : nodes) {
        const QString type = nodeTypeOf(n);
        json::object o{{"tag", jsonText(n.name)},
                       {"type", jsonText(type)},
                       {"server", jsonText(n.server)},
                       {"port", n.port}};
        if (!n.sni.isEmpty()) o["sni"] = jsonText(n.sni);
        if (type == QLatin1String("morph")) {
            if (!n.morphApiPath.isEmpty()) o["morphApiPath"] = jsonText(n.morphApiPath);
            if (!n.morphSniRoot.isEmpty()) o["morphSniRoot"] = jsonText(n.morphSniRoot);
        }
        if (type == QLatin1String("anytls")) o["poolSize"] = n.poolSize;
        out.push_back(std::move(o));
    }
    return out;
}

UrlTestClient::UrlTestClient(ControlApi& api, LogService& log, CoreLogTail& logTail,
                             WaitCoreReady waitCoreReady, Limits limits)
    : api_(api), log_(log), logTail_(logTail), waitCoreReady_(std::move(waitCoreReady)), limits_(limits) {}

Task<UrlTestOutcome> UrlTestClient::streamWithReadiness(std::vector<ServerNode> nodes,
                                                        UrlResultSink onResult) {
    // Returns before the flag is reset, so urlTestCoreNotReady still answers for the previous
    // test.
    if (nodes.empty()) co_return UrlResults{};
    // This is the only reset; the two run methods just set the flag, so after a direct call to one
    // of them it may date from an earlier test.
    coreNotReady_ = false;
    // Stays false when no wait function was given, which therefore counts as a core that is not
    // ready.
    bool ready = false;
    if (waitCoreReady_) {
        auto wait = waitCoreReady_();
        ready = co_await wait;
    }
    if (!ready) {
        coreNotReady_ = true;
        log_.logWarn(kUrlTestLogTag, QStringLiteral("urlTest stream skipped: core not ready"));
        co_return UrlResults{};
    }
    // Must come before the call below, which moves the node list away.
    log_.logEvent(
        QStringLiteral("UrlTest"),
        {{"phase", "urlTestStream"}, {"platform", "desktop"}, {"nodes", urlTestNodeSummaries(nodes)}});
    auto stream = runUrlTestStream(std::move(nodes), std::move(onResult));
    UrlTestOutcome out = co_await stream;
    co_return out;
}

Task<UrlTestOutcome> UrlTestClient::runUrlTestStream(std::vector<ServerNode> nodes, UrlResultSink onResult) {
    const QString what = QStringLiteral("urlTestStream");
    // The sink is moved into the API call, while this coroutine reads both values after that call,
    // so they are shared by pointer.
    auto results = std::make_shared<UrlResults>();
    auto busy = std::make_shared<bool>(false);
    LogService* log = &log_;
    // Gives nullopt for a line that was stored or skipped, and a text for a malformed or busy one.
    ControlApi::LineSink sink = [results, busy, log,
                                 onResult](const QByteArray& raw) -> std::optional<QString> {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty()) return std::nullopt;
        std::error_code ec;
        json::value v = json::parse(line.toStdString(), ec);
        if (ec)
            return QStringLiteral("FormatException: bad result line: ") + QString::fromUtf8(line.left(120));
        // A line may be an object packed into a JSON string, as in "{\"busy\":true}", and is then
        // parsed a second time. A string whose content is not JSON stays a string and is skipped
        // below.
        if (v.is_string()) {
            json::value again = json::parse(v.as_string(), ec);
            if (!ec) v = std::move(again);
        }
        if (!v.is_object()) return std::nullopt;
        const auto& obj = v.as_object();
        if (const auto* b = obj.if_contains("busy"); b && b->is_bool() && b->as_bool()) {
            log->logInfo(kUrlTestLogTag, QStringLiteral("desktop urlTest skipped: another probe is running"));
            *busy = true;
            return kUrlTestBusy;
        }
        const auto* tag = jsontext::member(obj, "tag");
        const auto* msv = obj.if_contains("ms");
        if (!tag || !msv) return std::nullopt;
        const QString t = jsontext::textOf(*tag);
        const auto ms = msOf(*msv);
        if (t.isEmpty() || !ms) return std::nullopt;
        (*results)[t] = *ms;
        if (onResult) onResult(t, *ms);
        return std::nullopt;
    };
    // The node list is only read here, not moved, because the batch fallback below still needs it.
    auto call = api_.postLines(QStringLiteral("/urltest/stream"), testBody(nodes, true), limits_.streamHeadMs,
                               limits_.streamLineGapMs, std::move(sink));
    ApiResult reply = co_await call;
    // Checked ahead of the reply, so a busy line decides the outcome however the call itself
    // ended.
    if (*busy) co_return std::unexpected(kUrlTestBusy);
    if (!reply) {
        const ApiFailure& f = reply.error();
        const bool timedOut = f.kind == ApiFailure::Kind::timedOut;
        // Values that came in before the failure are kept: after 40 and 55 for two nodes and then
        // a timeout, both are returned and the core is not marked as unready.
        if (!results->isEmpty()) {
            log_.logWarn(
                kUrlTestLogTag,
                QStringLiteral("desktop %1 partial %2: %3, keeping %4 results")
                    .arg(what, timedOut ? QStringLiteral("timeout") : QStringLiteral("failure"), f.text)
                    .arg(results->size()));
            auto logs = logTail_.pollDesktopCoreLogs();
            co_await logs;
            co_return *results;
        }
        if (timedOut) {
            // Makes urlTestWithFallback skip its retry. Other request failures leave the flag
            // alone and are tried again.
            coreNotReady_ = true;
            log_.logWarn(kUrlTestLogTag, QStringLiteral("desktop %1 timed out: %2").arg(what, f.text));
        } else {
            log_.logWarn(kUrlTestLogTag, QStringLiteral("desktop %1 request failed: %2").arg(what, f.text));
        }
        co_return UrlResults{};
    }
    // With a status other than 200, even results already collected are dropped in favour of the
    // batch reply.
    if (reply->status != 200 || results->isEmpty()) {
        if (reply->status != 200)
            log_.logWarn(kUrlTestLogTag, QStringLiteral("desktop %1 HTTP %2").arg(what).arg(reply->status));
        // Keyed like the stream, so results are looked up the same way. The batch run polls the
        // log tail itself when it succeeds, so no poll follows here.
        auto batch = runUrlTest(std::move(nodes), true);
        UrlResults fallback = co_await batch;
        // The batch yields its values all at once, so they are passed on here, in the key order of
        // the map and not in list order: position 10 comes before position 2.
        if (onResult)
            for (auto it = fallback.constBegin(); it != fallback.constEnd(); ++it)
                onResult(it.key(), it.value());
        co_return fallback;
    }
    log_.logEvent(QStringLiteral("UrlTest"),
                  {{"phase", "urlTestStream"}, {"platform", "desktop"}, {"results", resultsJson(*results)}});
    auto logs = logTail_.pollDesktopCoreLogs();
    co_await logs;
    co_return *results;
}

// A failed request comes back as an empty map, without an error text. With keyed false the tags
// are plain names, so nodes sharing a name end up as one entry.
Task<UrlResults> UrlTestClient::runUrlTest(std::vector<ServerNode> nodes, bool keyed) {
    const QString what = QStringLiteral("urlTest");
    auto call = api_.post(QStringLiteral("/urltest"), testBody(nodes, keyed), limits_.batchMs);
    ApiResult reply = co_await call;
    if (!reply) {
        if (reply.error().kind == ApiFailure::Kind::timedOut) {
            coreNotReady_ = true;
            log_.logWarn(kUrlTestLogTag,
                         QStringLiteral("desktop %1 timed out: %2").arg(what, reply.error().text));
        } else {
            log_.logWarn(kUrlTestLogTag,
                         QStringLiteral("desktop %1 request failed: %2").arg(what, reply.error().text));
        }
        co_return UrlResults{};
    }
    if (reply->status != 200) {
        log_.logWarn(kUrlTestLogTag, QStringLiteral("desktop %1 HTTP %2").arg(what).arg(reply->status));
        co_return UrlResults{};
    }
    UrlResults results = parseUrlTestResults(reply->body);
    log_.logEvent(QStringLiteral("UrlTest"),
                  {{"phase", "urlTest"}, {"platform", "desktop"}, {"results", resultsJson(results)}});
    auto logs = logTail_.pollDesktopCoreLogs();
    co_await logs;
    co_return results;
}

}  // namespace brenlow::connection
