#pragma once
// The Chinese-or-English choice of the app and the texts every screen shares: the language tag
// of backend requests, the error-text table that turns backend, HTTP and system errors into short
// messages in the user's language, and the display helpers of subscription names, region names,
// expiry dates and account names.

#include <QLocale>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace brenlow::foundation {

bool isChineseLocale(const QLocale& locale);
// "zh-TW" for traditional script or TW/HK/MO, "zh-CN" for other Chinese, else "en-US".
QString languageTagFor(const QLocale& locale);
// For the headers of backend requests: from the operating system's preferred locale.
QString currentLanguageTag();

bool containsCjk(const QString& text);

struct AppLanguage {
    bool chinese = false;

    static AppLanguage of(const QLocale& locale) { return AppLanguage{isChineseLocale(locale)}; }
    // Services without a UI context: the operating system's preferred locale.
    static AppLanguage system() { return of(QLocale::system()); }

    // For an error's text form (an exception's or the platform's message).
    QString userMessageFor(const QString& errorText) const;
    // The error-text table; `fallback` stands in for the network-failure text.
    QString errorTextFor(const QString& text, const std::optional<QString>& fallback = std::nullopt) const;
    QString displaySubscriptionName(const QString& name) const;
    // The Chinese text or the English one.
    QString pick(const QString& zh, const QString& en) const { return chinese ? zh : en; }
};

using WordPairs = std::vector<std::pair<QString, QString>>;

// Chinese word to English word, ordered by the length of the Chinese word, longest first (a
// longer key is replaced before a shorter one it contains).
WordPairs sortedMapEntries(const WordPairs& map);
// The region, country and plan words, sorted; built once.
const WordPairs& regionWordTable();
// The region and node words of that table without the plan words, sorted; built once.
const WordPairs& nodeWordTable();
QString translateRegionName(const QString& text, const QString& fallback, const WordPairs& words);
// With the region word table.
QString translateRegionName(const QString& text, const QString& fallback);
// Local time as "2025-03-07 09:05"; nothing for instants outside the representable range.
std::optional<QString> formatExpiry(qint64 unixSeconds);

// userMessageFor in the language of the system locale.
QString localizedErrorText(const QString& errorText);

enum class AccountKind { trial, account };
QString accountDisplayName(AccountKind kind, const std::optional<QString>& displayId,
                           const std::optional<QString>& email, AppLanguage language);

}  // namespace brenlow::foundation
