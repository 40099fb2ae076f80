/*
 * Opens a TCP connection to the local proxy, sends one CONNECT request and reads the status from
 * the first bytes of the reply. Both waits go through waitFor, which turns a socket signal, a
 * socket error or a time limit into one text, empty when the awaited signal came. The reply step
 * runs only after a successful connect, on the same socket, and the result is filled in either
 * way.
 */
#include "connection/system_proxy/local_proxy_probe.hpp"

#include <QRegularExpression>
#include <QTcpSocket>

#include <memory>

namespace brenlow::connection {

namespace {

using foundation::Callback;
using foundation::Task;

// The socket is deleted from the event loop: its last signal may still be on the stack.
using SocketPtr = std::shared_ptr<QTcpSocket>;
SocketPtr newSocket() {
    return SocketPtr(new QTcpSocket, [](QTcpSocket* s) {
        // Signals are cut before abort(), so closing the socket here cannot call handlers of a
        // wait that is already over.
        QObject::disconnect(s, nullptr, nullptr, nullptr);
        s->abort();
        s->deleteLater();
    });
}

// Resolves with the empty text on `signal`, the error type on a socket error or the limit.
template <class Signal>
Callback<QString> waitFor(foundation::Clock& clock, const SocketPtr& socket, Signal signal, int limitMs,
                          QString failure, std::function<void()> start) {
    return Callback<QString>([&clock, socket, signal, limitMs, failure = std::move(failure),
                              start = std::move(start)](Callback<QString>::Resolve resolve) {
        auto timer = clock.startTimer(limitMs, [resolve] { resolve(QStringLiteral("timeout")); });
        // Queued, so the waiting step resumes from the event loop and not inside the socket.
        QObject::connect(
            socket.get(), signal, socket.get(),
            [resolve, timer]() mutable {
                timer.cancel();
                resolve(QString());
            },
            Qt::QueuedConnection);
        QObject::connect(
            socket.get(), &QAbstractSocket::errorOccurred, socket.get(),
            [resolve, timer, failure](QAbstractSocket::SocketError e) mutable {
                timer.cancel();
                // A peer that hangs up gets its own name in both steps; every other socket error
                // takes the caller's text, so a refused connection reads "connect_error".
                resolve(e == QAbstractSocket::RemoteHostClosedError ? QStringLiteral("closed") : failure);
            },
            Qt::QueuedConnection);
        // Started only once the timer and both handlers are in place, so no outcome of the started
        // action can be missed.
        if (start) start();
    });
}

}  // namespace

Task<LocalProxyProbeResult> probeLocalProxy(foundation::Clock& clock, LocalProxyProbeSettings settings) {
    LocalProxyProbeResult result;
    const qint64 started = clock.monotonicMs();
    SocketPtr socket = newSocket();
    QTcpSocket* raw = socket.get();
    const QString host = settings.proxyHost;
    const quint16 port = settings.proxyPort;
    Callback<QString> connecting =
        waitFor(clock, socket, &QTcpSocket::connected, settings.connectLimitMs,
                QStringLiteral("connect_error"), [raw, host, port] { raw->connectToHost(host, port); });
    QString failed = co_await connecting;
    // Set on failure too: it is then the time until the error or the limit.
    result.connectMs = clock.monotonicMs() - started;
    if (failed.isEmpty()) {
        // Drops the connect step's handlers. Otherwise a socket error during the reply would also
        // reach the finished wait's resolver.
        QObject::disconnect(raw, nullptr, nullptr, nullptr);
        const QByteArray target = settings.probeHost.toUtf8() + ":443";
        const QByteArray request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                                   "\r\nUser-Agent: BrenlowProxyDiag/1\r\nConnection: close\r\n\r\n";
        Callback<QString> replying =
            waitFor(clock, socket, &QTcpSocket::readyRead, settings.replyLimitMs,
                    QStringLiteral("read_error"), [raw, request] { raw->write(request); });
        failed = co_await replying;
        if (failed.isEmpty()) {
            // Only what has arrived by the first readyRead is examined. "HTTP/1.1 200 OK" gives
            // "200"; a first line of another shape gives "unknown" with errorType still empty.
            const QString chunk = QString::fromUtf8(raw->readAll());
            const QString firstLine = chunk.split(QRegularExpression(QStringLiteral("\r?\n"))).value(0);
            static const QRegularExpression statusRe(QStringLiteral(R"(^HTTP/\S+\s+(\d{3}))"));
            const auto m = statusRe.match(firstLine);
            result.status = m.hasMatch() ? m.captured(1) : QStringLiteral("unknown");
        }
    }
    result.errorType = failed;
    result.elapsedMs = clock.monotonicMs() - started;
    co_return result;
}

}  // namespace brenlow::connection
