#pragma once
// Reading proxy settings as Windows stores them (server lists, per-scheme entries, registry
// numbers) and shortening command output for log lines.

#include <QString>

#include <optional>

#include "platform/command_runner.hpp"

namespace brenlow::connection {

// One proxy entry: host lower-cased and never empty, port none when the text has none (or 0).
struct ProxyEndpoint {
    QString host;
    std::optional<int> port;
    bool operator==(const ProxyEndpoint&) const = default;
};

// The app's own proxy: tessel's HTTP proxy port on loopback.
inline const QString kAppProxyAddress = QStringLiteral("127.0.0.1:7890");

std::optional<ProxyEndpoint> parseProxyEndpoint(const QString& text);
// The first ";"-separated entry that parses.
std::optional<ProxyEndpoint> firstProxyEndpoint(const QString& list);
// Some ";"-separated entry parses to the same host and port (no port matches only no port).
bool proxyListContains(const QString& list, const ProxyEndpoint& endpoint);
// "loopback", "ipv4", "ipv6" or "domain".
QString proxyHostKind(const QString& host);
// "kind=<kind> port=<port or ->" of an address, "kind=unknown port=-" when it does not parse.
QString describeProxyTarget(const QString& address = kAppProxyAddress);
// A registry number as reg prints it: "0x" hexadecimal, else decimal.
std::optional<qint64> parseRegistryInt(const std::optional<QString>& text);

// A command's output decoded as UTF-8 (malformed sequences replaced).
struct CommandText {
    int exitCode = 0;
    QString out;
    QString err;
};
CommandText commandText(const platform::CommandOutput& output);
// Standard output, a line feed and standard error, trimmed.
QString commandOutputText(const CommandText& result);
// White-space runs to one blank, trimmed, cut to `limit` characters followed by "...".
QString compactLogText(const QString& text, int limit = 600);
// The output as log lines carry it: compacted like compactLogText, but cut only when it is longer
// than `limit` + 1 characters (to its first `limit`, then "...").
QString compactCommandOutput(const CommandText& result, int limit = 480);

}  // namespace brenlow::connection
