#pragma once
// What the app reads of tessel's own output and of the system's DNS query: the "API:" line, the
// level of every other line, the DNS server list for tessel's fallback DNS, and the text of a
// missing core.

#include <QString>
#include <QStringList>

#include <optional>

#include "foundation/log_service.hpp"

namespace brenlow::connection {

// The control API base "http://127.0.0.1:<port>" of an "API:" line, or none when the rest is
// not the loopback address with a port (the app talks to nothing else).
std::optional<QString> apiBaseOfLine(const QString& line);

struct CoreLine {
    foundation::LogLevel level = foundation::LogLevel::info;
    QString message;  // without its leading time (and tessel's level column)
    bool fatal = false;
    // An error line that may become the run's last error line.
    bool error = false;
};
CoreLine classifyCoreLine(const QString& line);

// IPv4 addresses, one a line, as "<address>:53", first occurrence kept, in order.
QStringList parseSystemDnsServers(const QString& text);

QString missingCoreErrorText(bool chinese);

}  // namespace brenlow::connection
