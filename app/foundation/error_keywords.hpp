#pragma once
// Keyword tests on error texts that decide how a failed core start is handled.

#include <QString>
#include <QStringList>

namespace brenlow::foundation {

// The text, lower-cased, contains one of the keywords, lower-cased.
bool containsAnyKeyword(const QString& text, const QStringList& keywords);
const QStringList& vpnPermissionKeywords();
// Start failures after which no further node is tried.
const QStringList& fatalStartKeywords();
bool isVpnPermissionError(const QString& text);

}  // namespace brenlow::foundation
