#pragma once
// What the support chat adds to a plain ticket conversation: the short diagnostic summary sent
// with every ticket the user opens, and the readable form of the tickets the log service opens by
// itself ("[auto-ticket] ..." with a JSON detail), shown in the interface language.
#include <QString>
#include <optional>

#include "foundation/language.hpp"

namespace brenlow::account {

// The values the summary reports, read from the account, connection, node list, routing and
// engine states when a ticket is opened.
struct DiagnosticSnapshot {
    QString osVersion;
    foundation::AccountKind kind = foundation::AccountKind::account;
    std::optional<QString> displayId;
    std::optional<QString> email;
    QString selectedNodeTag;
    bool connected = false;
    bool globalRouting = false;
    bool tunEngine = false;
};

// Four lines, always in English: system, app version, account, node with connection and modes.
QString buildDiagnosticSummary(const DiagnosticSnapshot& snapshot);

bool isAutoTicketText(const QString& text);
// What a chat bubble shows: automatic tickets rendered (and kept in a small process-wide cache),
// every other text unchanged.
QString ticketMessageDisplayText(const QString& text, foundation::AppLanguage language);
// The headline, then the phase, the node and the detail of its JSON part when present.
QString renderAutoTicketText(const QString& text, foundation::AppLanguage language);
// A server or log text in the interface language: in the English interface a Chinese text goes
// through the error-text table, and becomes `fallback` when the table does not know it.
QString localizeServerText(foundation::AppLanguage language, const QString& text,
                           const QString& fallback = {});
// A node's name for the interface: Chinese names translated in the English interface.
QString localizedNodeName(const QString& name, foundation::AppLanguage language);

// Entries of the display cache now (it is emptied when it grows past 80).
int autoTicketDisplayCacheSize();

}  // namespace brenlow::account
