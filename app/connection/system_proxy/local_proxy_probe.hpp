#pragma once
// One CONNECT request through the local HTTP proxy, to see that it answers: the connect time,
// and the status of the first reply line.

#include <QString>

#include "foundation/clock.hpp"
#include "foundation/task.hpp"

namespace brenlow::connection {

struct LocalProxyProbeSettings {
    QString proxyHost = QStringLiteral("127.0.0.1");
    quint16 proxyPort = 7890;
    // A public HTTPS host that a working proxy reaches.
    QString probeHost = QStringLiteral("example.com");
    int connectLimitMs = 800;
    int replyLimitMs = 3000;
};

struct LocalProxyProbeResult {
    // Empty on success; else "timeout", "connect_error", "read_error" or "closed".
    QString errorType;
    QString status;  // the three digits of the reply, or "unknown"
    qint64 connectMs = 0;
    qint64 elapsedMs = 0;
};

foundation::Task<LocalProxyProbeResult> probeLocalProxy(foundation::Clock& clock,
                                                        LocalProxyProbeSettings settings);

}  // namespace brenlow::connection
