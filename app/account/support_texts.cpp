/*
 * Builds the diagnostic text sent with a ticket and turns machine-written ticket messages into
 * readable lines. A message passes from ticketMessageDisplayText through the prefix test and the
 * cache to renderAutoTicketText, which combines the headline with three JSON members put through
 * the language helpers. Where the JSON is absent or cannot be parsed, the headline alone is shown.
 */
#include "account/support_texts.hpp"

#include <QHash>
#include <QStringList>
#include <boost/json/parse.hpp>

#include "foundation/app_version.hpp"
#include "foundation/json_text.hpp"

namespace brenlow::account {

namespace json = boost::json;
using foundation::AppLanguage;

namespace {

QHash<QString, QString>& autoTicketDisplayCache() {
    static QHash<QString, QString> cache;
    return cache;
}

// A missing member gives an empty string, and the renderer then leaves out its line just as it
// does for a blank one.
QString autoTicketMemberText(const json::object& o, std::string_view key) {
    const json::value* v = foundation::jsontext::member(o, key);
    return v ? foundation::jsontext::textOf(*v) : QString();
}

}  // namespace

QString buildDiagnosticSummary(const DiagnosticSnapshot& s) {
    const bool trial = s.kind == foundation::AccountKind::trial;
    // The display id wins over the email, and empty strings count as absent. A default snapshot
    // therefore gives "account / unknown" and "none (disconnected, rule, proxy)".
    QString name = QStringLiteral("unknown");
    if (s.displayId && !s.displayId->isEmpty())
        name = *s.displayId;
    else if (s.email && !s.email->isEmpty())
        name = *s.email;
    const QString node = s.selectedNodeTag.isEmpty() ? QStringLiteral("none") : s.selectedNodeTag;
    return QStringList{
        QStringLiteral("📱 Windows ") + s.osVersion,
        QStringLiteral("📦 Brenlow ") + QLatin1StringView(foundation::kAppVersion),
        QStringLiteral("👤 ") + (trial ? QStringLiteral("trial") : QStringLiteral("account")) +
            QStringLiteral(" / ") + name,
        QStringLiteral("🌐 ") + node + QStringLiteral(" (") +
            (s.connected ? QStringLiteral("connected") : QStringLiteral("disconnected")) +
            QStringLiteral(", ") + (s.globalRouting ? QStringLiteral("global") : QStringLiteral("rule")) +
            QStringLiteral(", ") + (s.tunEngine ? QStringLiteral("tun") : QStringLiteral("proxy")) +
            QStringLiteral(")"),
    }
        .join(QLatin1Char('\n'));
}

bool isAutoTicketText(const QString& text) {
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace())
        ++i;
    return QStringView(text).mid(i).startsWith(QLatin1String("[auto-ticket]"));
}

QString localizeServerText(AppLanguage language, const QString& text, const QString& fallback) {
    const QString t = text.trimmed();
    // Blank text returns here, so the fallback does not apply to it.
    if (t.isEmpty()) return {};
    if (language.chinese) return t;
    if (foundation::containsCjk(t)) return language.errorTextFor(t, fallback);
    return t;
}

QString localizedNodeName(const QString& name, AppLanguage language) {
    const QString t = name.trimmed();
    if (t.isEmpty() || language.chinese || !foundation::containsCjk(t)) return t;
    return foundation::translateRegionName(t, t);
}

QString renderAutoTicketText(const QString& text, AppLanguage language) {
    const QString headline = text.split(QLatin1Char('\n')).first().trimmed();
    // The JSON is taken from the first brace to the end of the text, so anything but whitespace
    // after the object makes the parse fail and leaves the headline alone.
    const qsizetype brace = text.indexOf(QLatin1Char('{'));
    if (brace < 0) return headline;
    const QByteArray tail = text.mid(brace).toUtf8();
    boost::system::error_code ec;
    const json::value v =
        json::parse(std::string_view(tail.constData(), static_cast<std::size_t>(tail.size())), ec);
    if (ec || !v.is_object()) return headline;
    const json::object& o = v.as_object();
    const QString phase = localizeServerText(language, autoTicketMemberText(o, "phase"));
    const QString node = localizedNodeName(autoTicketMemberText(o, "startTag"), language);
    const QString detail = localizeServerText(language, autoTicketMemberText(o, "detail"));
    // In English, {"phase":"start","startTag":"hk-1"} adds the lines "Phase: start" and "Node:
    // hk-1" below the headline.
    QStringList lines{headline};
    if (!phase.isEmpty()) lines << language.pick(QStringLiteral("阶段: "), QStringLiteral("Phase: ")) + phase;
    if (!node.isEmpty()) lines << language.pick(QStringLiteral("节点: "), QStringLiteral("Node: ")) + node;
    if (!detail.isEmpty()) lines << detail;
    return lines.join(QLatin1Char('\n'));
}

QString ticketMessageDisplayText(const QString& text, AppLanguage language) {
    if (!isAutoTicketText(text)) return text;
    const QString t = text.trimmed();
    // The language is part of the key because the same message renders differently in each;
    // without it, a language switch would show stale text.
    const QString key =
        (language.chinese ? QStringLiteral("zh") : QStringLiteral("en")) + QLatin1Char('\n') + t;
    auto& cache = autoTicketDisplayCache();
    if (const auto it = cache.constFind(key); it != cache.constEnd()) return *it;
    QString rendered = renderAutoTicketText(t, language);
    // Checked before the insert, so the cache can reach 81 entries; the next new message empties
    // it and leaves one. Dropped entries are simply rendered again when needed.
    if (cache.size() > 80) cache.clear();
    cache.insert(key, rendered);
    return rendered;
}

int autoTicketDisplayCacheSize() {
    return static_cast<int>(autoTicketDisplayCache().size());
}

}  // namespace brenlow::account
