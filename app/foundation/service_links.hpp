#pragma once
// What backend access and the subscription use of the log service, the language rules and the
// node-map helpers.

#include <QString>
#include <boost/json/array.hpp>

namespace brenlow::foundation {

void logDebug(const QString& tag, const QString& message);
void logInfo(const QString& tag, const QString& message);
void logWarn(const QString& tag, const QString& message);
void logError(const QString& tag, const QString& message);

// The operating system's locale is Chinese.
bool isChineseLocale();
// The Chinese text when the system locale is Chinese, else the English one.
QString bilingual(const char* zh, const char* en);
// "en-US", "zh-CN" or "zh-TW" for the language headers of backend requests.
QString currentLanguageTag();
// The user text for an error text, in the system locale's language.
QString userMessageForText(const QString& text);

// Gives every node a trimmed name (name, else tag, else a fallback), written to "name" and "tag".
void normalizeNodeNames(boost::json::array& nodes);

}  // namespace brenlow::foundation
