/*
 * Takes subscription links apart and builds the addresses that subscriptions are fetched from.
 * Small helpers read the query, the path token, the host and the port, and the public functions
 * combine them with normalizeBaseUrl and the subscribe port from the backend settings. Input that
 * cannot be used gives an empty string in most of them, so callers test for emptiness instead of
 * catching errors. subscribeUrlFromGrant and panelBasesFrom sit on top: both form the
 * subscribe-port variant of a base and use isSubscribeBase to decide which bases qualify.
 */
#include "account/subscribe_urls.hpp"

#include <QDateTime>
#include <QLocale>
#include <QUrl>
#include <QUrlQuery>

#include "account/api_bases.hpp"
#include "foundation/backend_settings.hpp"

namespace brenlow::account {

using namespace foundation;
namespace {

bool isHttpUrl(const QString& t) {
    return t.startsWith(QLatin1String("http://")) || t.startsWith(QLatin1String("https://"));
}

// QUrl reports -1 when the address names no port; the default is then 443 for https and 80 for any
// other scheme.
int effectivePort(const QUrl& url) {
    if (url.port() >= 0) return url.port();
    return url.scheme().toLower() == QLatin1String("https") ? 443 : 80;
}

QString queryValue(const QUrl& url, const QString& key) {
    return QUrlQuery(url).queryItemValue(key, QUrl::FullyDecoded);
}

// The token of a ".../s/<token>" path, or empty.
QString pathToken(const QUrl& url) {
    // Empty segments are skipped, so a trailing slash does no harm: "/x/s/abc/" splits into x, s,
    // abc and gives "abc", while "/s" alone has too few segments and gives nothing.
    const QStringList segs = url.path().split('/', Qt::SkipEmptyParts);
    if (segs.size() >= 2 && segs[segs.size() - 2] == QLatin1String("s")) return segs.last().trimmed();
    return {};
}

// QUrl::host() returns an IPv6 address without brackets; they are put back so that a port can
// follow: "::1" becomes "[::1]".
QString hostPart(const QString& host) {
    return host.contains(':') ? '[' + host + ']' : host;
}

// Form encoding: spaces are left alone in the first step and turned into '+' in the second. A real
// '+' is already "%2B" by then, so the two cannot be confused: "a b+c" gives "a+b%2Bc".
QString encodeQueryComponent(const QString& text) {
    QByteArray enc = QUrl::toPercentEncoding(text, " !*'()");
    enc.replace(' ', '+');
    return QString::fromLatin1(enc);
}

}  // namespace

// Text that is not an http(s) link is taken as the token itself. In a link the token query value
// wins over the "/s/" path, and a link with neither gives an empty string.
QString tokenFromInput(const QString& text) {
    const QString t = text.trimmed();
    if (t.isEmpty()) return {};
    if (!isHttpUrl(t)) return t;
    const QUrl url(t);
    if (!url.isValid()) return {};
    const QString q = queryValue(url, QStringLiteral("token")).trimmed();
    if (!q.isEmpty()) return q;
    return pathToken(url);
}

bool isGrantUrl(const QString& text) {
    if (!isHttpUrl(text)) return false;
    const QUrl url(text);
    return url.isValid() && !queryValue(url, QStringLiteral("app_grant")).trimmed().isEmpty();
}

QString originOf(const QString& url) {
    const QUrl u(url);
    if (!u.isValid() || u.scheme().isEmpty() || u.host().isEmpty()) return {};
    QString out = u.scheme() + QLatin1String("://") + hostPart(u.host());
    if (u.port() >= 0) out += ':' + QString::number(u.port());
    return out;
}

// The port is the configured subscribePort, whatever the name says. It replaces the base's own
// port, and path and query are dropped; schemes other than http and https give an empty string.
QString port8443Variant(const QString& base) {
    const QUrl u(base.trimmed());
    if (!u.isValid() || u.scheme().isEmpty() || u.host().isEmpty()) return {};
    const QString scheme = u.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) return {};
    return scheme + QLatin1String("://") + hostPart(u.host()) + ':' +
           QString::number(backendSettings().subscribePort);
}

bool isSubscribeBase(const QString& base, const QString& directApiHost) {
    const QUrl u(base);
    if (!u.isValid() || u.host().isEmpty()) return false;
    // The direct API host is ruled out even when its port matches, so both conditions must hold.
    return effectivePort(u) == backendSettings().subscribePort &&
           u.host().toLower() != directApiHost.trimmed().toLower();
}

QString panelBaseOf(const QString& base) {
    const QString n = normalizeBaseUrl(base);
    if (n.isEmpty()) return {};
    const QUrl u(n);
    // Only a base on the subscribe port is cut back to scheme and host; any other base comes back
    // normalised but otherwise as it was.
    if (effectivePort(u) != backendSettings().subscribePort) return n;
    return u.scheme() + QLatin1String("://") + hostPart(u.host());
}

SubscribeQueryContext SubscribeQueryContext::system() {
    // Integer division cuts toward zero: +5:30 is 19800 s and gives 5, -3:30 is -12600 s and gives
    // -3.
    return {QDateTime::currentDateTime().offsetFromUtc() / 3600, QLocale::system().name()};
}

QString subscribePath(const QString& base, const QString& token, const SubscribeQueryContext& ctx) {
    const QString n = normalizeBaseUrl(base);
    if (n.isEmpty()) return {};
    return n + QLatin1String("/api/v1/client/subscribe?token=") + encodeQueryComponent(token) +
           QLatin1String("&flag=ovra&tz=") + QString::number(ctx.utcOffsetHours) + QLatin1String("&lang=") +
           QString::fromLatin1(QUrl::toPercentEncoding(ctx.localeName, "!*'()")) +
           QLatin1String("&rule_caps=udp_port");
}

QString withDefaultFlag(const QString& url) {
    QUrl u(url);
    QUrlQuery q(u);
    // A flag that is present, even with an empty value, leaves the address exactly as it was
    // given.
    if (q.hasQueryItem(QStringLiteral("flag"))) return url;
    q.addQueryItem(QStringLiteral("flag"), QStringLiteral("ovra"));
    u.setQuery(q);
    return u.toString(QUrl::FullyEncoded);
}

QString withSkipSrs(const QString& url) {
    QUrl u(url);
    QUrlQuery q(u);
    // Removing first leaves exactly one skip_srs, so "skip_srs=0" becomes "skip_srs=1" instead of
    // appearing twice.
    q.removeAllQueryItems(QStringLiteral("skip_srs"));
    q.addQueryItem(QStringLiteral("skip_srs"), QStringLiteral("1"));
    u.setQuery(q);
    return u.toString(QUrl::FullyEncoded);
}

QString subscribeUrlFromGrant(const QString& url, const QString& firstSubscribeBase,
                              const QString& directApiHost) {
    const QUrl u(url.trimmed());
    if (!u.isValid() || u.scheme().isEmpty() || u.host().isEmpty()) return {};
    const QString origin = originOf(u.toString());
    // The variant is empty when the link's scheme is not http or https; the link's own origin is
    // used then.
    QString variant = port8443Variant(origin);
    const QString base = normalizeBaseUrl(variant.isEmpty() ? origin : variant);
    if (base.isEmpty()) return {};
    const QString token = pathToken(u);
    // Without a path token the link keeps its own path and query and only moves to the base chosen
    // above. The path is handed over encoded and set in TolerantMode, because setPath's default
    // mode would encode its percent signs a second time.
    if (token.isEmpty()) {
        QUrl out(base);
        out.setPath(
            u.path().isEmpty() ? QStringLiteral("/api/v1/client/subscribe") : u.path(QUrl::FullyEncoded),
            QUrl::TolerantMode);
        out.setQuery(u.query(QUrl::FullyEncoded), QUrl::TolerantMode);
        return out.toString(QUrl::FullyEncoded);
    }
    const QString first = normalizeBaseUrl(firstSubscribeBase);
    // The configured base replaces the link's host only if it passes isSubscribeBase; otherwise
    // the link's own base is used.
    QUrl out(!first.isEmpty() && isSubscribeBase(first, directApiHost) ? first : base);
    out.setPath(QStringLiteral("/api/v1/client/subscribe"));
    QUrlQuery in(u);
    QUrlQuery q;
    // These three keys are left out here and added once below, so none appears twice. The token
    // comes from the path, while flag and rule_caps keep the link's values unless empty:
    // "/s/abc?x=1&flag=z" ends as "x=1&token=abc&flag=z&rule_caps=udp_port".
    for (const auto& [k, v] : in.queryItems(QUrl::FullyDecoded)) {
        if (k != QLatin1String("token") && k != QLatin1String("flag") && k != QLatin1String("rule_caps")) {
            q.addQueryItem(k, v);
        }
    }
    const QString flag = in.queryItemValue(QStringLiteral("flag"), QUrl::FullyDecoded);
    const QString caps = in.queryItemValue(QStringLiteral("rule_caps"), QUrl::FullyDecoded);
    q.addQueryItem(QStringLiteral("token"), token);
    q.addQueryItem(QStringLiteral("flag"), flag.isEmpty() ? QStringLiteral("ovra") : flag);
    q.addQueryItem(QStringLiteral("rule_caps"), caps.isEmpty() ? QStringLiteral("udp_port") : caps);
    out.setQuery(q);
    return out.toString(QUrl::FullyEncoded);
}

QStringList panelBasesFrom(const QString& firstSubscribeBase, const QString& savedPanelBase,
                           const QString& secondSubscribeBase, const QString& directApiHost) {
    QStringList raw;
    // Each base is followed by its subscribe-port form, so the order of the arguments sets the
    // order of the candidates. A base on another port falls out in the filter below while its
    // variant can stay; for the direct API host both forms fall out.
    for (const QString& entry : {firstSubscribeBase, savedPanelBase, secondSubscribeBase}) {
        const QString n = normalizeBaseUrl(entry);
        if (!n.isEmpty()) raw << n;
        const QString v = port8443Variant(entry);
        if (!v.isEmpty()) raw << v;
    }
    QStringList out;
    for (const QString& b : normalizeApiBases(raw)) {
        if (isSubscribeBase(b, directApiHost)) out << b;
    }
    return out;
}

}  // namespace brenlow::account
