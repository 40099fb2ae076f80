/*
 * Sends one HTTP/1.1 request per fresh TCP connection and returns the reply, either collected
 * whole or handed over line by line. LoopbackClient::send creates an exchange and waits on it;
 * from then on socket signals drive it through connecting, the optional connection check, writing,
 * head parsing and body decoding. Every ending passes through finish, or through drop when the
 * client is destroyed, and the finished flag lets just one of them take effect. The waiting
 * coroutine owns the exchange, while signals, timers and background work hold weak references, so
 * a late event finds nothing to act on.
 */
#include "connection/tessel/loopback_http.hpp"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QPointer>
#include <QTcpSocket>

#include <utility>
#include <vector>

#include "foundation/background.hpp"

namespace brenlow::connection {

using namespace foundation;

namespace {

// Applies while the blank line that ends the head has not arrived; it puts no bound on the body.
constexpr qsizetype kHeadLimit = 64 * 1024;

ApiFailure loopbackFailure(QString text, ApiFailure::Kind kind = ApiFailure::Kind::other) {
    return ApiFailure{kind, std::move(text), std::nullopt};
}

// One request on its own connection: connect, check, write, read the reply.
struct LoopbackExchange : std::enable_shared_from_this<LoopbackExchange> {
    Clock* clock = nullptr;
    QObject* parent = nullptr;
    LoopbackRequest request;
    ConnectionCheck check;
    Callback<ApiResult>::Resolve resolve;
    QPointer<QTcpSocket> socket;
    TimerHandle timer;
    bool finished = false;

    QByteArray in;
    bool headDone = false;
    int status = 0;
    qint64 length = -1;   // Content-Length, when given
    bool chunked = false;
    qint64 chunkLeft = -1;  // -1: a chunk's size line comes next
    bool chunkEnd = false;  // the CR LF after a chunk's data comes next
    QByteArray body;
    QByteArray pending;  // an incomplete line of a streamed body
    qint64 received = 0;

    // Means something only once the status is parsed. A reply other than 200 to a streaming
    // request is collected instead, so the caller gets its body in the ApiReply.
    bool streaming() const { return static_cast<bool>(request.onLine) && status == 200; }

    void close() {
        timer.cancel();
        if (socket) {
            // Signals are cut before abort(), which would otherwise re-enter onClosed. The socket
            // is deleted later because this often runs inside one of its own signals.
            socket->disconnect();
            socket->abort();
            socket->deleteLater();
        }
    }
    void finish(ApiResult result) {
        if (std::exchange(finished, true)) return;
        close();
        // The resolver is taken out of the exchange before the call, since answering can resume
        // the waiter, which may then release the exchange.
        auto r = std::move(resolve);
        resolve = nullptr;
        if (r) r(std::move(result));
    }
    // The client is gone: the waiter is dropped with its frame, not answered.
    void drop() {
        if (std::exchange(finished, true)) return;
        close();
        auto r = std::move(resolve);
        resolve = nullptr;
    }

    // There is one timer, so each new limit replaces the previous one.
    void limit(int ms, const QString& what) {
        timer.cancel();
        std::weak_ptr<LoopbackExchange> weak = weak_from_this();
        timer = clock->startTimer(ms, [weak, ms, what] {
            if (auto self = weak.lock())
                self->finish(std::unexpected(loopbackFailure(
                    QStringLiteral("TimeoutException: %1 within %2 ms").arg(what).arg(ms), ApiFailure::Kind::timedOut)));
        });
    }

    void start() {
        auto* s = new QTcpSocket(parent);
        socket = s;
        // Keeps an application-wide proxy from being applied to this connection.
        s->setProxy(QNetworkProxy::NoProxy);
        // Without onLine this limit covers the whole exchange, including the connection check.
        // With onLine it covers the time up to the head, after which the gap limit takes over.
        limit(request.headMs, request.onLine ? QStringLiteral("no response head") : QStringLiteral("no complete response"));
        std::weak_ptr<LoopbackExchange> weak = weak_from_this();
        QObject::connect(s, &QTcpSocket::connected, s, [weak] {
            if (auto self = weak.lock()) self->onConnected();
        });
        QObject::connect(s, &QTcpSocket::readyRead, s, [weak] {
            if (auto self = weak.lock()) self->onData();
        });
        QObject::connect(s, &QTcpSocket::disconnected, s, [weak] {
            if (auto self = weak.lock()) self->onClosed(QString());
        });
        QObject::connect(s, &QTcpSocket::errorOccurred, s, [weak](QAbstractSocket::SocketError error) {
            auto self = weak.lock();
            if (!self || !self->socket) return;
            // A server that closes after the head may simply be ending its body, so the decision
            // is left to onClosed by way of disconnected.
            if (error == QAbstractSocket::RemoteHostClosedError && self->headDone) return;  // disconnected follows
            self->onClosed(self->socket->errorString());
        });
        // QHostAddress parses numeric addresses and looks up no names, so the URL must carry a
        // literal address. The port defaults to 80.
        s->connectToHost(QHostAddress(request.url.host()), static_cast<quint16>(request.url.port(80)));
    }

    void onConnected() {
        if (finished || !socket) return;
        if (!check) {
            writeRequest();
            return;
        }
        // The check gets both ends of this very connection, not just the port, so that it can
        // judge the socket which actually answered.
        const ConnectionEnds ends{socket->localAddress(), socket->localPort(), socket->peerAddress(),
                                  socket->peerPort()};
        std::weak_ptr<LoopbackExchange> weak = weak_from_this();
        // The check may be slow, so it runs off the event loop. Nothing, the token included, is
        // written until it returns no refusal.
        runInBackground<std::optional<QString>>([check = check, ends] { return check(ends); },
                                                [weak](std::optional<QString> refused) {
                                                    auto self = weak.lock();
                                                    if (!self || self->finished) return;
                                                    if (refused)
                                                        self->finish(std::unexpected(loopbackFailure(*refused)));
                                                    else
                                                        self->writeRequest();
                                                });
    }

    void writeRequest() {
        // The connection may have closed or timed out while the check was running.
        if (finished || !socket) return;
        QByteArray target = request.url.path(QUrl::FullyEncoded).toUtf8();
        if (target.isEmpty()) target = "/";
        if (request.url.hasQuery()) target += "?" + request.url.query(QUrl::FullyEncoded).toUtf8();
        QByteArray head = request.verb + " " + target + " HTTP/1.1\r\nHost: " + request.url.host().toUtf8() + ":" +
                          QByteArray::number(request.url.port(80)) + "\r\nConnection: close\r\n";
        if (!request.token.isEmpty()) head += "Authorization: Bearer " + request.token.toUtf8() + "\r\n";
        if (request.json) head += "Content-Type: application/json\r\n";
        // A request other than GET states its length even when the body is empty, as
        // "Content-Length: 0", so the server does not wait for more.
        if (request.verb != "GET" || !request.body.isEmpty())
            head += "Content-Length: " + QByteArray::number(request.body.size()) + "\r\n";
        socket->write(head + "\r\n" + request.body);
    }

    bool parseHead() {
        // The head can arrive in pieces. Until the blank line is there, nothing is consumed and
        // the next readyRead searches again.
        const qsizetype end = in.indexOf("\r\n\r\n");
        if (end < 0) {
            if (in.size() > kHeadLimit) finish(std::unexpected(loopbackFailure(QStringLiteral("response head too large"))));
            return false;
        }
        const QList<QByteArray> lines = in.left(end).split('\n');
        // Whatever follows the blank line stays in the buffer as the first body bytes.
        in.remove(0, end + 4);
        const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
        bool ok = false;
        // For "HTTP/1.1 200 OK" the second word gives status 200.
        status = statusLine.value(1).toInt(&ok);
        if (!statusLine.value(0).startsWith("HTTP/1.") || !ok || status < 100 || status > 599) {
            finish(std::unexpected(loopbackFailure(QStringLiteral("malformed response from ") + request.url.toString())));
            return false;
        }
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) continue;
            // Header names are compared in lower case because HTTP ignores their case.
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "content-length") length = value.toLongLong();
            if (name == "transfer-encoding" && value.toLower().contains("chunked")) chunked = true;
        }
        headDone = true;
        // Set for any status. When the reply is not 200, take does not renew it, so the whole
        // collected body must arrive within gapMs.
        if (request.onLine) limit(request.gapMs, QStringLiteral("no new line"));
        return true;
    }

    // Body bytes as they come; false once the exchange ended.
    bool take(const QByteArray& bytes) {
        if (!streaming()) {
            body += bytes;
            return true;
        }
        pending += bytes;
        const qsizetype before = pending.size();
        if (!deliverLines(false)) return false;
        // The gap limit restarts only if a line was completed. With "ab" pending, "c\nd" makes 5
        // bytes and leaves 1, so it restarts; adding just "c" leaves the size unchanged, and a
        // server trickling an endless line still times out.
        if (pending.size() != before) limit(request.gapMs, QStringLiteral("no new line"));
        return true;
    }

    bool deliverLines(bool flushTail) {
        qsizetype nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(nl);
            pending.remove(0, nl + 1);
            // An error text returned by the callback ends the exchange as a failure, and the
            // remaining lines are not delivered.
            if (auto err = request.onLine(line)) {
                finish(std::unexpected(loopbackFailure(*err)));
                return false;
            }
        }
        // At the end of the body, a last line without a line break is still delivered.
        if (flushTail && !pending.isEmpty()) {
            const QByteArray line = std::exchange(pending, {});
            if (auto err = request.onLine(line)) {
                finish(std::unexpected(loopbackFailure(*err)));
                return false;
            }
        }
        return true;
    }

    void complete() {
        if (streaming() && !deliverLines(true)) return;
        ApiReply out;
        out.status = status;
        // A streamed reply carries an empty body, as its lines have already gone to onLine.
        if (!streaming()) out.body = std::move(body);
        finish(std::move(out));
    }

    void onData() {
        if (finished || !socket) return;
        in += socket->readAll();
        if (!headDone && !parseHead()) return;
        if (chunked) {
            // Each return inside the loop for lack of bytes leaves its position in chunkEnd and
            // chunkLeft, so the next readyRead resumes there, even in the middle of a chunk.
            for (;;) {
                if (chunkEnd) {
                    if (in.size() < 2) return;
                    in.remove(0, 2);
                    chunkEnd = false;
                }
                if (chunkLeft < 0) {
                    const qsizetype nl = in.indexOf("\r\n");
                    if (nl < 0) return;
                    QByteArray size = in.left(nl);
                    // Sizes are hexadecimal and may carry an extension: "1a;x" announces 26 bytes.
                    if (const qsizetype semi = size.indexOf(';'); semi >= 0) size.truncate(semi);
                    bool ok = false;
                    chunkLeft = size.trimmed().toLongLong(&ok, 16);
                    in.remove(0, nl + 2);
                    if (!ok || chunkLeft < 0) {
                        finish(std::unexpected(loopbackFailure(QStringLiteral("malformed chunk in response"))));
                        return;
                    }
                    // A chunk of size 0 ends the body; trailer lines after it are not read.
                    if (chunkLeft == 0) {
                        complete();
                        return;
                    }
                }
                if (in.isEmpty()) return;
                const QByteArray part = in.left(chunkLeft);
                in.remove(0, part.size());
                chunkLeft -= part.size();
                if (!take(part)) return;
                if (chunkLeft == 0) {
                    chunkLeft = -1;
                    chunkEnd = true;
                }
            }
        }
        // Takes no more than the announced length: with length 10, 6 received and 7 buffered, 4
        // bytes are used. Without a length everything buffered is body.
        QByteArray part = length >= 0 ? in.left(length - received) : in;
        in.remove(0, part.size());
        received += part.size();
        if (!part.isEmpty() && !take(part)) return;
        // A length of 0 completes here at once. The statuses in the next branch have no body, so
        // they must not wait for one, even if a 304 names a length.
        if (length >= 0 && received >= length) complete();
        else if (status == 204 || status == 304 || (status >= 100 && status < 200)) complete();
    }

    void onClosed(const QString& error) {
        if (finished) return;
        // Bytes that arrived just before the close may still complete the reply, so they are
        // decoded before the close is judged.
        if (socket && socket->bytesAvailable() > 0) onData();
        if (finished) return;
        // With neither chunks nor a length, the close itself marks the end of the body. In the
        // other cases it means the reply was cut short.
        if (headDone && !chunked && length < 0) {
            complete();
            return;
        }
        finish(std::unexpected(loopbackFailure(
            error.isEmpty() ? QStringLiteral("connection closed before the response ended") : error)));
    }
};

}  // namespace

// The parent object owns the sockets, and the weak list lets the destructor reach running
// exchanges without prolonging their life.
struct LoopbackClient::State {
    QObject parent;
    std::vector<std::weak_ptr<LoopbackExchange>> exchanges;
};

LoopbackClient::LoopbackClient() : state_(std::make_shared<State>()) {}

LoopbackClient::~LoopbackClient() {
    // The list is moved out first, so nothing that happens while waiters are dropped can change it
    // during the loop.
    const auto exchanges = std::move(state_->exchanges);
    for (const auto& weak : exchanges)
        if (auto ex = weak.lock()) ex->drop();
}

Task<ApiResult> LoopbackClient::send(Clock& clock, LoopbackRequest request, ConnectionCheck check) {
    auto ex = std::make_shared<LoopbackExchange>();
    ex->clock = &clock;
    ex->parent = &state_->parent;
    ex->request = std::move(request);
    ex->check = std::move(check);
    auto& list = state_->exchanges;
    // Entries of ended exchanges are cleared on each send, which keeps the list from growing.
    std::erase_if(list, [](const std::weak_ptr<LoopbackExchange>& w) { return w.expired(); });
    list.push_back(ex);
    Callback<ApiResult> call([&](Callback<ApiResult>::Resolve resolve) {
        // The resolver must be in place before start(), because an early failure would otherwise
        // have nobody to answer.
        ex->resolve = std::move(resolve);
        ex->start();
    });
    ApiResult result = co_await call;
    co_return result;
}

}  // namespace brenlow::connection
