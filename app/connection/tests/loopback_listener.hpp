#pragma once
// A listener on the loopback for tests of the control API's real connections.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "foundation/task.hpp"

namespace brenlow::connection::corekit {

// Gives each connection's bytes, as they come, to `answer` with what that connection sent so far;
// once it returns a reply, the reply is written and the connection closed.
struct LoopbackListener {
    using Answer = std::function<std::optional<QByteArray>(const QByteArray& chunk, const QByteArray& soFar)>;
    QTcpServer server;
    quint16 lastPeerPort = 0;
    Answer answer;

    explicit LoopbackListener(Answer a) : answer(std::move(a)) {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = server.nextPendingConnection()) {
                lastPeerPort = s->peerPort();
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
                    const QByteArray chunk = s->readAll();
                    *buffer += chunk;
                    const auto reply = answer(chunk, *buffer);
                    if (!reply) return;
                    s->write(*reply);
                    s->disconnectFromHost();
                });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()); }
};

// Runs the event loop until `task` is done, for 10 s at the most.
template <class T>
bool settle(const foundation::Task<T>& task) {
    QElapsedTimer t;
    t.start();
    while (!task.done() && t.elapsed() < 10'000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    return task.done();
}

}  // namespace brenlow::connection::corekit
