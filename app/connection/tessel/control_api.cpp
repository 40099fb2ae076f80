/*
 * Sends requests to the control API and reports each outcome as one ApiResult. The public calls
 * meet in send(), which refuses without a base, passes a base with a check on to LoopbackClient,
 * and otherwise uses Qt's network manager. On that last path an Exchange, shared by the timer and
 * the reply's handlers, carries the state. Time-outs and rejected lines only record a failure and
 * abort; the reply's finished handler then resumes the waiter, or drops it once the client is
 * gone.
 */
#include "connection/tessel/control_api.hpp"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <iterator>

#include "connection/tessel/loopback_http.hpp"

namespace brenlow::connection {

using namespace foundation;

namespace {

ApiFailure noBase() {
    return {ApiFailure::Kind::noBase, QStringLiteral("control API base is not known"), std::nullopt};
}

// One request in flight: the reply, its timers and the waiter to resume.
struct Exchange {
    QPointer<QNetworkReply> reply;
    Callback<ApiResult>::Resolve resolve;
    ControlApi::LineSink onLine;
    QByteArray pending;  // an incomplete line of a streamed body
    TimerHandle timer;
    bool streaming = false;
    bool finished = false;
    std::optional<ApiFailure> failure;  // set by a timer or a line: the outcome once aborted

    // The first outcome wins. resolve is emptied before it is called, so nothing that runs while
    // the waiter resumes can call it again.
    void finish(ApiResult result) {
        if (std::exchange(finished, true)) return;
        timer.cancel();
        auto r = std::move(resolve);
        resolve = nullptr;
        if (r) r(std::move(result));
    }
    // failure is stored before abort(), because abort() emits finished at once and that handler
    // reads failure to learn the outcome. A later reason does not replace the first.
    void abortWith(ApiFailure f) {
        if (finished || failure) return;
        failure = std::move(f);
        if (reply) reply->abort();
    }
    // Hands over every complete line; false when a line stopped the stream.
    bool deliverLines(bool flushTail) {
        // With "a\nb\nc" pending the sink gets "a" and "b", and "c" waits for the next chunk
        // unless flushTail hands it over too. Empty lines are passed on as well.
        qsizetype nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(nl);
            pending.remove(0, nl + 1);
            if (auto err = onLine(line)) {
                abortWith({ApiFailure::Kind::other, *err, std::nullopt});
                return false;
            }
        }
        if (flushTail && !pending.isEmpty()) {
            const QByteArray line = std::exchange(pending, {});
            if (auto err = onLine(line)) {
                // The tail is flushed only from the finished handler, so no transfer is left to
                // abort and the caller reads failure itself.
                failure = ApiFailure{ApiFailure::Kind::other, *err, std::nullopt};
                return false;
            }
        }
        return true;
    }
};

}  // namespace

// clock and base are held by reference and must outlive this object. The manager goes through
// deleteLater() because its last reference can be dropped by a handler of a reply that is its own
// child.
LoopbackControlApi::LoopbackControlApi(Clock& clock, const ControlApiBase& base)
    : clock_(clock),
      base_(base),
      manager_(new QNetworkAccessManager, [](QNetworkAccessManager* m) { m->deleteLater(); }),
      checked_(std::make_unique<LoopbackClient>()) {
    // A 3xx answer comes back as it stands, so this manager does not carry the token on to an
    // address the base did not name.
    manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // The system proxy points at tessel itself once connected; its own API is reached directly.
    manager_->setProxy(QNetworkProxy::NoProxy);
}

LoopbackControlApi::~LoopbackControlApi() {
    // Whoever waits on a request of this client may be gone with it: the waits are dropped, not
    // answered, and the requests end now.
    alive_.reset();
    checked_.reset();
    // abort() runs the finished handler before it returns. With alive_ already reset, that handler
    // drops the waiter; reset after this loop, it would resume waiters with a failure.
    for (QNetworkReply* reply : manager_->findChildren<QNetworkReply*>())
        reply->abort();
}

std::optional<QString> LoopbackControlApi::base() const {
    return base_.base();
}

Task<ApiResult> LoopbackControlApi::get(QString path, int limitMs) {
    return send("GET", std::move(path), {}, limitMs, 0, nullptr);
}

Task<ApiResult> LoopbackControlApi::post(QString path, QByteArray body, int limitMs) {
    return send("POST", std::move(path), std::move(body), limitMs, 0, nullptr);
}

Task<ApiResult> LoopbackControlApi::postLines(QString path, QByteArray body, int headMs, int gapMs,
                                              LineSink onLine) {
    return send("POST", std::move(path), std::move(body), headMs, gapMs, std::move(onLine));
}

Task<ApiResult> LoopbackControlApi::send(QByteArray verb, QString path, QByteArray body, int headMs,
                                         int gapMs, LineSink onLine) {
    const auto b = base();
    if (!b) co_return std::unexpected(noBase());
    // A base that says who must answer there (the installed service) gets connections of its own,
    // each checked before the token goes out on it.
    if (const ConnectionCheck& check = base_.check()) {
        auto checked = checked_->send(
            clock_,
            LoopbackRequest{verb, QUrl(*b + path), base_.token(), std::move(body), verb == "POST", headMs, gapMs,
                            std::move(onLine)},
            check);
        co_return co_await checked;
    }
    QNetworkRequest request(QUrl(*b + path));
    if (verb == "POST") request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    if (const QString& token = base_.token(); !token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    // The handlers can run after this object is gone, so they hold copies instead of `this`. alive
    // stays weak: a shared copy would keep it from ever expiring.
    auto manager = manager_;
    Clock* clock = &clock_;
    const std::weak_ptr<bool> alive = alive_;
    Callback<ApiResult> call([&](Callback<ApiResult>::Resolve resolve) {
        auto ex = std::make_shared<Exchange>();
        ex->resolve = std::move(resolve);
        // Read before the next line moves onLine away.
        ex->streaming = static_cast<bool>(onLine);
        ex->onLine = std::move(onLine);
        QNetworkReply* reply = verb == "GET" ? manager->get(request) : manager->post(request, body);
        ex->reply = reply;
        // One timer serves every limit: starting a new one cancels the one before, so only the
        // latest deadline counts.
        const auto timeout = [clock, ex](int ms, const QString& what) {
            ex->timer.cancel();
            ex->timer = clock->startTimer(ms, [ex, ms, what] {
                ex->abortWith({ApiFailure::Kind::timedOut,
                               QStringLiteral("TimeoutException: %1 within %2 ms").arg(what).arg(ms),
                               std::nullopt});
            });
        };
        // Without a sink nothing restarts this timer, so headMs then covers the complete response.
        timeout(headMs,
                ex->streaming ? QStringLiteral("no response head") : QStringLiteral("no complete response"));
        if (ex->streaming) {
            // The head ends the headMs limit and starts the first gap. With a status other than
            // 200 no line restarts it, so that whole body has to arrive within gapMs.
            QObject::connect(reply, &QNetworkReply::metaDataChanged, reply,
                             [ex, timeout, gapMs] { timeout(gapMs, QStringLiteral("no new line")); });
            QObject::connect(reply, &QNetworkReply::readyRead, reply, [ex, timeout, gapMs] {
                if (!ex->reply || ex->failure) return;
                const int status = ex->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                if (status != 200) return;  // read whole at the end
                ex->pending += ex->reply->readAll();
                const qsizetype before = ex->pending.size();
                if (!ex->deliverLines(false)) return;
                // Only a completed line shrinks pending. A chunk "ab" leaves it at 2 bytes and the
                // old deadline running, so a trickle without newlines still times out.
                if (ex->pending.size() != before) timeout(gapMs, QStringLiteral("no new line"));
            });
        }
        QObject::connect(reply, &QNetworkReply::finished, reply, [ex, manager, alive] {
            QNetworkReply* r = ex->reply;
            if (!r) return;
            r->deleteLater();
            if (alive.expired()) {
                ex->timer.cancel();
                ex->finished = true;
                ex->resolve = nullptr;  // destroys the waiting frame
                return;
            }
            // Comes before the look at the reply's own error, which after an abort only says that
            // the operation was cancelled.
            if (ex->failure) {
                ex->finish(std::unexpected(*ex->failure));
                return;
            }
            const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            const QNetworkReply::NetworkError error = r->error();
            // Qt numbers transport and proxy errors below ContentAccessDenied and HTTP error
            // statuses from there up. A 404 is therefore a reply with status 404, while a
            // connection lost in the middle of a 200 body is a failure.
            if (status == 0 ||
                (error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied)) {
                ex->finish(
                    std::unexpected(ApiFailure{ApiFailure::Kind::other, r->errorString(), std::nullopt}));
                return;
            }
            ApiReply out;
            out.status = status;
            if (ex->streaming && status == 200) {
                // Takes what arrived since the last readyRead, including a last line without a
                // newline. A streamed 200 returns with an empty body, its lines having gone to the
                // sink.
                ex->pending += r->readAll();
                if (!ex->deliverLines(true)) {
                    ex->finish(std::unexpected(*ex->failure));
                    return;
                }
            } else {
                out.body = r->readAll();
            }
            ex->finish(std::move(out));
        });
    });
    ApiResult result = co_await call;
    co_return result;
}

// Looks at the code first, then the text; kind plays no part. Failures built in send() above carry
// no osCode, so for them the text decides.
bool isConnectionRefused(const ApiFailure& failure) {
    static const int codes[] = {61, 111, 1225, 10053, 10054, 10057, 10061};
    if (failure.osCode && std::find(std::begin(codes), std::end(codes), *failure.osCode) != std::end(codes))
        return true;
    // The text is lowered once, so new entries in the lists below must be lower case: "OS Error:
    // 10054" matches as "os error: 10054".
    const QString t = failure.text.toLower();
    static const QStringList phrases{
        "connection refused",     "actively refused",   "connection refused by peer", "拒绝网络连接",
        "由于目标计算机积极拒绝", "由于套接字没有连接", "socket is not connected"};
    for (const auto& p : phrases)
        if (t.contains(p)) return true;
    if (t.contains("not connected") && t.contains("/switch")) return true;
    static const QStringList errnos{"errno = 10053",   "errno=10053",     "errno = 10054",   "errno=10054",
                                    "errno = 10057",   "errno=10057",     "errno = 1225",    "errno=1225",
                                    "os error: 10053", "os error: 10054", "os error: 10057", "os error: 1225",
                                    "errno = 10061",   "errno=10061",     "errno = 61",      "errno=61",
                                    "errno = 111",     "errno=111"};
    for (const auto& e : errnos)
        if (t.contains(e)) return true;
    return false;
}

}  // namespace brenlow::connection
