/*
 * Writes log lines to stderr, picks texts and language tags by the system locale, and fills in
 * node names. The locale is asked for on each call, and nothing is kept between calls. Node fields
 * go through one reader that turns absent or non-text members into an empty text.
 */
#include "service_links.hpp"

#include <QLocale>
#include <boost/json/object.hpp>
#include <cstdio>

namespace brenlow::foundation {
namespace {

void printLine(const char* level, const QString& tag, const QString& message) {
    std::fprintf(stderr, "%s [%s] %s\n", level, tag.toUtf8().constData(), message.toUtf8().constData());
}

// Trimming here makes a name of blanks count as empty, so the fallbacks in normalizeNodeNames
// apply.
QString memberString(const boost::json::value* v) {
    if (!v || !v->is_string()) return {};
    const auto& s = v->as_string();
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).trimmed();
}

}  // namespace

void logDebug(const QString& tag, const QString& message) { printLine("DBG", tag, message); }
void logInfo(const QString& tag, const QString& message) { printLine("INF", tag, message); }
void logWarn(const QString& tag, const QString& message) { printLine("WRN", tag, message); }
void logError(const QString& tag, const QString& message) { printLine("ERR", tag, message); }

bool isChineseLocale() { return QLocale::system().language() == QLocale::Chinese; }

QString bilingual(const char* zh, const char* en) {
    return isChineseLocale() ? QString::fromUtf8(zh) : QString::fromUtf8(en);
}

QString currentLanguageTag() {
    const QLocale l = QLocale::system();
    if (l.language() != QLocale::Chinese) return QStringLiteral("en-US");
    // Either the script or the territory is enough: Chinese in Hong Kong gives zh-TW, Simplified
    // Chinese in Singapore zh-CN.
    if (l.script() == QLocale::TraditionalChineseScript || l.territory() == QLocale::Taiwan ||
        l.territory() == QLocale::HongKong || l.territory() == QLocale::Macao) {
        return QStringLiteral("zh-TW");
    }
    return QStringLiteral("zh-CN");
}

QString userMessageForText(const QString& t) { return t.trimmed(); }

// Edits the array in place and skips entries that aren't objects. The first non-empty of name, tag
// and server wins: a blank name with the tag " HK 1 " gives "HK 1" in both members.
void normalizeNodeNames(boost::json::array& nodes) {
    for (auto& node : nodes) {
        if (!node.is_object()) continue;
        auto& o = node.as_object();
        QString name = memberString(o.if_contains("name"));
        if (name.isEmpty()) name = memberString(o.if_contains("tag"));
        if (name.isEmpty()) {
            const QString server = memberString(o.if_contains("server"));
            name = server.isEmpty() ? QStringLiteral("Unknown") : server;
        }
        // u owns the bytes until both assignments have copied them.
        const QByteArray u = name.toUtf8();
        o["name"] = std::string_view(u.constData(), static_cast<size_t>(u.size()));
        o["tag"] = std::string_view(u.constData(), static_cast<size_t>(u.size()));
    }
}

}  // namespace brenlow::foundation
