#pragma once
// Backend base URLs: their normal form, the ranking order of probe results and the answer a
// base lock gives without probing. Pure functions; the probing lives in ApiEndpointSet.

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <utility>

namespace brenlow::account {

struct ApiProbeResult {
    QString base;
    int latencyMs = 9999;  // at least 1; 9999 when the base failed or was not measured
    bool ok = false;
    bool operator==(const ApiProbeResult&) const = default;
};

inline constexpr int kUnmeasuredLatencyMs = 9999;
inline constexpr qint64 kBaseLockFreshMs = 300000;

// Scheme, "://", host and an explicit port only; http only for loopback; else empty.
QString normalizeBaseUrl(const QString& text);
// Normalised, non-empty, distinct, first seen kept.
QStringList normalizeApiBases(const QStringList& bases);
// The base with its path set to `path`; what follows a "?" becomes the query (the update probe
// asks its version path with the platform as a query).
QUrl joinApiPath(const QString& base, const QString& path);

bool isLoopbackHost(const QString& host);

// The lock's base first with its stored latency, every other base behind it unmeasured.
QList<ApiProbeResult> lockedBaseFirst(const QStringList& bases, qint64 latency, const QString& lockedBase);
// Reachable before unreachable, then by latency; equal results keep the bases' order.
void sortProbeResults(QList<ApiProbeResult>& results);
// "12ms, 40ms, 9999ms" for the first three results.
QString probeSummary(const QList<ApiProbeResult>& results);

// A JSON object text as an object; anything else, and any decoding error, gives an empty one.
QJsonObject decodeJsonMap(const QString& text);

// The headers every backend request carries, in their order.
QList<std::pair<QByteArray, QByteArray>> commonRequestHeaders();

}  // namespace brenlow::account
