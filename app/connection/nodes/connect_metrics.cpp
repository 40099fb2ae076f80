/*
 * Turns the timings and tags of one connect into JSON: toJson writes the full record, and
 * connectSummary a smaller object whose keys start with "connect". connectPathLabel and
 * connectTunnelAgeMs then read that summary back by key, so a key renamed on one side must be
 * renamed on the other.
 */
#include "connection/nodes/connect_metrics.hpp"

namespace brenlow::connection {

namespace json = boost::json;

namespace {

json::value metricsJs(const QString& s) {
    return json::value(s.toStdString());
}

// A missing key and a value of another type both give an empty string, so callers need one test
// for absence.
QString textMember(const json::object& o, const char* key) {
    const auto* v = o.if_contains(key);
    if (!v || !v->is_string()) return {};
    const auto& s = v->as_string();
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

json::object ConnectMetrics::toJson() const {
    json::object o;
    o["configReadyMs"] = configReadyMs;
    o["winnerChosenMs"] = winnerChosenMs;
    o["preRankDoneMs"] = preRankDoneMs;
    o["tunnelUpMs"] = tunnelUpMs;
    o["startTag"] = metricsJs(startTag);
    o["finalTag"] = metricsJs(finalTag);
    o["cacheHit"] = cacheHit;
    o["pathKind"] = metricsJs(pathKind);
    o["startDecisionPriority"] = metricsJs(startDecisionPriority);
    o["nodeCount"] = nodeCount;
    o["preRankReachable"] = preRankReachable;
    o["preRankBestMs"] = preRankBestMs;
    return o;
}

json::object connectSummary(const ConnectMetrics* m, qint64 nowEpochMs) {
    json::object o;
    if (!m) return o;
    o["connectStartTag"] = metricsJs(m->startTag);
    o["connectFinalTag"] = metricsJs(m->finalTag);
    o["connectPathKind"] = metricsJs(m->pathKind);
    o["connectStartPriority"] = metricsJs(m->startDecisionPriority);
    o["connectCacheHit"] = m->cacheHit;
    o["connectWinnerChosenMs"] = m->winnerChosenMs;
    o["connectTunnelUpMs"] = m->tunnelUpMs;
    o["connectAgeMs"] = nowEpochMs - m->startEpochMs;
    return o;
}

// The priority wins unless it is empty or "unknown": kind "fallback" with priority "cached" gives
// "fallback_cached", while priority "unknown" gives "fallback".
QString connectPathLabel(const json::object& summary) {
    const QString priority = textMember(summary, "connectStartPriority");
    const QString kind = textMember(summary, "connectPathKind");
    if (!priority.isEmpty() && priority != QLatin1String("unknown"))
        return kind == QLatin1String("fallback") ? QStringLiteral("fallback_") + priority : priority;
    return kind.isEmpty() ? QStringLiteral("unknown") : kind;
}

// An age of 9000 with the tunnel up at 1500 gives 7500. The -1 default of tunnelUpMs yields -1
// here, not an age.
qint64 connectTunnelAgeMs(const json::object& summary) {
    const auto* age = summary.if_contains("connectAgeMs");
    const auto* up = summary.if_contains("connectTunnelUpMs");
    if (!age || !up || !age->is_int64() || !up->is_int64() || up->as_int64() < 0) return -1;
    return age->as_int64() - up->as_int64();
}

}  // namespace brenlow::connection
