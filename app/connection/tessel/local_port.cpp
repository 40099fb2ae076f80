/*
 * Probes a loopback port by opening a connection and dropping it again. tcpConnects turns one
 * socket attempt into an awaitable answer, decided by whichever comes first of connection, error
 * or timer; waitLocalPort repeats it until a deadline.
 */
#include "connection/tessel/local_port.hpp"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpSocket>

#include <memory>

namespace brenlow::connection {

using foundation::Callback;
using foundation::Task;

Task<bool> tcpConnects(foundation::Clock& clock, quint16 port, int limitMs) {
    Callback<bool> call([&clock, port, limitMs](Callback<bool>::Resolve resolve) {
        struct Attempt {
            QTcpSocket socket;
            foundation::TimerHandle timer;
            Callback<bool>::Resolve resolve;
            bool done = false;
        };
        auto a = std::make_shared<Attempt>();
        a->resolve = std::move(resolve);
        // The socket's own signals end the attempt; the attempt keeps itself alive until then.
        auto finish = [a](bool ok) {
            // Connection, error and timer all end up here, and abort() may raise further signals,
            // so only the first call counts.
            if (std::exchange(a->done, true)) return;
            a->timer.cancel();
            a->socket.abort();
            auto resolveOnce = std::move(a->resolve);
            // Dropping the socket inside its own signal is not allowed; let the loop do it.
            QObject::disconnect(&a->socket, nullptr, nullptr, nullptr);
            QMetaObject::invokeMethod(QCoreApplication::instance(), [a] {}, Qt::QueuedConnection);
            resolveOnce(ok);
        };
        // These handlers hold the attempt that owns the socket, a cycle that lasts until finish
        // disconnects them.
        QObject::connect(&a->socket, &QTcpSocket::connected, [finish] { finish(true); });
        QObject::connect(&a->socket, &QTcpSocket::errorOccurred, [finish](QAbstractSocket::SocketError) {
            finish(false);
        });
        a->timer = clock.startTimer(limitMs, [finish] { finish(false); });
        a->socket.connectToHost(QHostAddress::LocalHost, port);
    });
    co_return co_await call;
}

// The deadline is tested only before an attempt, so the wait can overrun by one attempt and one
// pause. With a limit of 1000 ms and attempts that time out, they start near 0, 400 and 800 ms and
// false comes near 1200 ms. A limit of 0 returns false without trying.
Task<bool> waitLocalPort(foundation::Clock& clock, quint16 port, int limitMs) {
    const qint64 deadline = clock.monotonicMs() + limitMs;
    while (clock.monotonicMs() < deadline) {
        auto attempt = tcpConnects(clock, port, 200);
        if (co_await attempt) co_return true;
        co_await foundation::sleepFor(clock, 200);
    }
    co_return false;
}

}  // namespace brenlow::connection
