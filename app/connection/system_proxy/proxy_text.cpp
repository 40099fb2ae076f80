/*
 * Turns proxy settings and command output into comparable values and short log texts. The list
 * functions split at ";" and rely on parseProxyEndpoint for each entry, so lookup, comparison and
 * description share one idea of host and port. The functions keep no state, and input that does
 * not parse gives none, false or "unknown".
 */
#include "connection/system_proxy/proxy_text.hpp"

#include <QRegularExpression>
#include <QUrl>

namespace brenlow::connection {

std::optional<ProxyEndpoint> parseProxyEndpoint(const QString& text) {
    QString t = text.trimmed();
    if (t.isEmpty()) return std::nullopt;
    // Per-scheme form: "http=host:port".
    if (const auto eq = t.indexOf(QLatin1Char('=')); eq >= 0 && eq < t.size() - 1)
        t = t.mid(eq + 1).trimmed();
    if (t.size() >= 2 && t.startsWith(QLatin1Char('"')) && t.endsWith(QLatin1Char('"')))
        t = t.mid(1, t.size() - 2);
    // QUrl finds a host and port only after a scheme, so a bare address gets a placeholder one;
    // the scheme itself is not kept.
    if (!t.contains(QStringLiteral("://"))) t.prepend(QStringLiteral("proxy://"));
    const QUrl url(t, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
    ProxyEndpoint e{url.host().toLower(), std::nullopt};
    // QUrl reports a missing port as -1, so both that and an explicit 0 leave the port empty.
    if (const int port = url.port(); port > 0) e.port = port;
    return e;
}

std::optional<ProxyEndpoint> firstProxyEndpoint(const QString& list) {
    for (const auto& part : list.split(QLatin1Char(';')))
        if (auto e = parseProxyEndpoint(part)) return e;
    return std::nullopt;
}

bool proxyListContains(const QString& list, const ProxyEndpoint& endpoint) {
    if (list.isEmpty()) return false;
    for (const auto& part : list.split(QLatin1Char(';')))
        if (auto e = parseProxyEndpoint(part); e && *e == endpoint) return true;
    return false;
}

QString proxyHostKind(const QString& host) {
    static const QRegularExpression ipv4(QStringLiteral(R"(^\d+\.\d+\.\d+\.\d+$)"));
    const QString h = host.toLower();
    if (h == QLatin1String("127.0.0.1") || h == QLatin1String("localhost") || h == QLatin1String("::1"))
        return QStringLiteral("loopback");
    if (ipv4.match(h).hasMatch()) return QStringLiteral("ipv4");
    if (h.contains(QLatin1Char(':'))) return QStringLiteral("ipv6");
    return QStringLiteral("domain");
}

QString describeProxyTarget(const QString& address) {
    const auto e = parseProxyEndpoint(address);
    if (!e) return QStringLiteral("kind=unknown port=-");
    return QStringLiteral("kind=%1 port=%2")
        .arg(proxyHostKind(e->host), e->port ? QString::number(*e->port) : QStringLiteral("-"));
}

// "0x1" and "1" both give 1. Text that is missing, malformed or too large for 64 bits gives none,
// never 0, so callers can tell unreadable from off.
std::optional<qint64> parseRegistryInt(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    const QString t = text->trimmed().toLower();
    bool ok = false;
    const qint64 v = t.startsWith(QLatin1String("0x")) ? t.mid(2).toLongLong(&ok, 16) : t.toLongLong(&ok, 10);
    if (!ok) return std::nullopt;
    return v;
}

CommandText commandText(const platform::CommandOutput& output) {
    auto decode = [](const std::vector<std::uint8_t>& bytes) {
        return QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()),
                                 static_cast<qsizetype>(bytes.size()));
    };
    return {output.exit_code, decode(output.out), decode(output.err)};
}

QString commandOutputText(const CommandText& result) {
    return (result.out + QLatin1Char('\n') + result.err).trimmed();
}

QString compactLogText(const QString& text, int limit) {
    static const QRegularExpression blanks(QStringLiteral(R"(\s+)"));
    QString t = QString(text).replace(blanks, QStringLiteral(" ")).trimmed();
    // The dots come on top of the limit: with 600, a cut text is 603 characters long.
    if (t.size() > limit) t = t.left(limit) + QStringLiteral("...");
    return t;
}

QString compactCommandOutput(const CommandText& result, int limit) {
    static const QRegularExpression blanks(QStringLiteral(R"(\s+)"));
    QString t = commandOutputText(result).replace(blanks, QStringLiteral(" ")).trimmed();
    // One character over the limit is kept: an ellipsis would make it no shorter.
    if (t.size() > limit + 1) t = t.left(limit) + QStringLiteral("...");
    return t;
}

}  // namespace brenlow::connection
