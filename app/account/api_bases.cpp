/*
 * Brings base URLs typed, configured or stored in different spellings to one canonical form, so
 * that other code can compare and deduplicate them as plain strings. Request URLs are joined from
 * that form, and a base lock is matched against it. The remaining functions order and print probe
 * results, read JSON objects and build the shared request headers. Nothing here sends a request.
 */
#include "account/api_bases.hpp"

#include <QJsonDocument>
#include <QRegularExpression>
#include <algorithm>

#include "foundation/app_version.hpp"
#include "foundation/language.hpp"
#include "foundation/log_service.hpp"

namespace brenlow::account {

using namespace foundation;

bool isLoopbackHost(const QString& host) {
    const QString h = host.trimmed().toLower();
    return h == QLatin1String("localhost") || h == QLatin1String("127.0.0.1") || h == QLatin1String("::1");
}

QString normalizeBaseUrl(const QString& text) {
    QString t = text.trimmed();
    if (t.isEmpty()) return {};
    if (!t.startsWith(QLatin1String("http://")) && !t.startsWith(QLatin1String("https://"))) {
        // Another scheme would otherwise become the host of an https URL.
        static const QRegularExpression otherScheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
        if (otherScheme.match(t).hasMatch()) return {};
        t.prepend(QLatin1String("https://"));
    }
    const QUrl url(t);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) return {};
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) return {};
    const QString host = url.host().toLower();
    if (scheme == QLatin1String("http") && !isLoopbackHost(host)) return {};
    QString out = scheme + QLatin1String("://") + (host.contains(':') ? '[' + host + ']' : host);
    if (url.port() >= 0) out += ':' + QString::number(url.port());
    return out;
}

QStringList normalizeApiBases(const QStringList& bases) {
    QStringList out;
    for (const QString& b : bases) {
        const QString n = normalizeBaseUrl(b);
        if (!n.isEmpty() && !out.contains(n)) out << n;
    }
    return out;
}

QUrl joinApiPath(const QString& base, const QString& path) {
    QUrl url(base);
    // The query is split off first because setPath would encode the question mark into the path.
    const qsizetype mark = path.indexOf(QLatin1Char('?'));
    const QString onlyPath = mark < 0 ? path : path.left(mark);
    url.setPath(onlyPath.startsWith('/') ? onlyPath : '/' + onlyPath, QUrl::DecodedMode);
    if (mark >= 0) url.setQuery(path.mid(mark + 1));
    return url;
}

QList<ApiProbeResult> lockedBaseFirst(const QStringList& bases, qint64 latency, const QString& lockedBase) {
    QList<ApiProbeResult> out;
    // The upper bound keeps the cast to int in range, and a lock stored without a latency (0)
    // counts as 1 ms.
    out.append({lockedBase, static_cast<int>(std::clamp<qint64>(latency, 1, 1 << 30)), true});
    for (const QString& b : bases) {
        if (b != lockedBase) out.append({b, kUnmeasuredLatencyMs, false});
    }
    return out;
}

void sortProbeResults(QList<ApiProbeResult>& results) {
    std::stable_sort(results.begin(), results.end(), [](const ApiProbeResult& a, const ApiProbeResult& b) {
        // Reachability is compared first, so a base that answered after 12000 ms still ranks ahead
        // of a failed one with its 9999.
        if (a.ok != b.ok) return a.ok;
        return a.latencyMs < b.latencyMs;
    });
}

QString probeSummary(const QList<ApiProbeResult>& results) {
    QStringList parts;
    for (qsizetype i = 0; i < results.size() && i < 3; ++i)
        parts << QString::number(results[i].latencyMs) + "ms";
    return parts.join(QLatin1String(", "));
}

QJsonObject decodeJsonMap(const QString& text) {
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

QList<std::pair<QByteArray, QByteArray>> commonRequestHeaders() {
    const QByteArray lang = currentLanguageTag().toUtf8();
    return {
        {"User-Agent", "Brenlow/1.0 (Windows)"},
        {"X-Client-Platform", "windows"},
        {"X-App-Version", foundation::kAppVersion},
        {"content-language", lang},
        {"Accept-Language", lang},
    };
}

}  // namespace brenlow::account
