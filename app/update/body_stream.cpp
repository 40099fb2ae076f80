#include "update/body_stream.hpp"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslError>
#include <algorithm>

namespace brenlow::update {

using foundation::Callback;
using foundation::HttpError;
using foundation::Task;

namespace {

// How far the reply reads ahead of the body's consumer.
constexpr qint64 kReadBufferBytes = 512 * 1024;

bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::optional<QString> StreamHead::header(const QByteArray& name) const {
    for (const auto& [k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0) return QString::fromLatin1(v);
    return std::nullopt;
}

BodyStream::BodyStream(foundation::Clock& clock, QByteArray verb, QUrl url, foundation::HttpHeaders headers,
                       Limits limits)
    : clock_(clock),
      limits_(limits),
      manager_(new QNetworkAccessManager, [](QNetworkAccessManager* m) { m->deleteLater(); }),
      context_(std::make_unique<QObject>()) {
    manager_->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkRequest request(url);
    request.setSslConfiguration(foundation::apiTlsConfiguration());
    // Bytes are counted as they are written; a transparently decoded body would not match the
    // ranges and lengths the server states.
    request.setRawHeader("Accept-Encoding", "identity");
    for (const auto& [k, v] : headers)
        request.setRawHeader(k, v);
    reply_ = verb == "HEAD" ? manager_->head(request) : manager_->get(request);
    reply_->setReadBufferSize(kReadBufferBytes);
    QObject* ctx = context_.get();
    QObject::connect(reply_, &QNetworkReply::metaDataChanged, ctx, [this] { onMetaData(); });
    QObject::connect(reply_, &QNetworkReply::readyRead, ctx, [this] { onReadyRead(); });
    QObject::connect(reply_, &QNetworkReply::finished, ctx, [this] { onFinished(); });
    QObject::connect(reply_, &QNetworkReply::sslErrors, ctx, [this](const QList<QSslError>& errors) {
        for (const QSslError& e : errors)
            if (e.error() != QSslError::NoError && e.error() != QSslError::UnspecifiedError)
                certificateRefused_ = true;
    });
    headTimer_ = clock_.startTimer(limits_.headMs, [this] {
        if (headReady_ || finished_) return;
        limitError_ = HttpError{QStringLiteral("TimeoutException"),
                                QStringLiteral("no response within %1 ms").arg(limits_.headMs)};
        if (reply_) reply_->abort();
    });
}

BodyStream::~BodyStream() {
    headTimer_.cancel();
    idleTimer_.cancel();
    // This may run inside one of the reply's signals (a waiter resumed from there dropped the
    // stream): nothing is deleted on the spot, and no signal reaches this object any more.
    if (reply_) QObject::disconnect(reply_, nullptr, context_.get(), nullptr);
    context_.release()->deleteLater();
    if (reply_) {
        if (!finished_) reply_->abort();
        reply_->deleteLater();
    }
}

// Body data only moves the deadline: the one timer, when it fires early, waits out the rest of
// the quiet time instead of being replaced on every read.
void BodyStream::armIdle() {
    lastDataMs_ = clock_.monotonicMs();
    if (limits_.idleMs <= 0 || finished_ || idleTimer_.active()) return;
    startIdleTimer(limits_.idleMs);
}

void BodyStream::startIdleTimer(qint64 delayMs) {
    idleTimer_ = clock_.startTimer(delayMs, [this] {
        if (finished_) return;
        const qint64 quiet = clock_.monotonicMs() - lastDataMs_;
        if (quiet < limits_.idleMs) {
            startIdleTimer(limits_.idleMs - quiet);
            return;
        }
        limitError_ = HttpError{QStringLiteral("TimeoutException"),
                                QStringLiteral("no body data for %1 ms").arg(limits_.idleMs)};
        if (reply_) reply_->abort();
    });
}

std::optional<HttpError> BodyStream::transportError() const {
    if (limitError_) return limitError_;
    if (!reply_) return HttpError{QStringLiteral("HttpException"), QStringLiteral("request dropped")};
    const QNetworkReply::NetworkError e = reply_->error();
    // Errors from ContentAccessDenied on are statuses, which the head reports.
    if (e == QNetworkReply::NoError || e >= QNetworkReply::ContentAccessDenied) return std::nullopt;
    if (e == QNetworkReply::SslHandshakeFailedError && certificateRefused_)
        return HttpError{QStringLiteral("HandshakeException"),
                         QStringLiteral("CERTIFICATE_VERIFY_FAILED: ") + reply_->errorString()};
    const bool socket = e == QNetworkReply::ConnectionRefusedError ||
                        e == QNetworkReply::RemoteHostClosedError || e == QNetworkReply::HostNotFoundError ||
                        e == QNetworkReply::TemporaryNetworkFailureError ||
                        e == QNetworkReply::UnknownNetworkError;
    return HttpError{socket ? QStringLiteral("SocketException") : QStringLiteral("HttpException"),
                     reply_->errorString()};
}

BodyStream::HeadResult BodyStream::headResult() const {
    const int status = reply_ ? reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    if (status == 0) {
        if (auto e = transportError()) return std::unexpected(*e);
        return std::unexpected(HttpError{QStringLiteral("HttpException"), QStringLiteral("no response")});
    }
    StreamHead h;
    h.status = status;
    for (const auto& pair : reply_->rawHeaderPairs())
        h.headers.append({pair.first, pair.second});
    const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid()) h.contentLength = length.toLongLong();
    return h;
}

// A resumed waiter may drop the stream: each handler calls it last and touches nothing after.
void BodyStream::onMetaData() {
    if (headReady_ || !reply_) return;
    const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 0 || isRedirectStatus(status)) return;
    headReady_ = true;
    headTimer_.cancel();
    armIdle();
    if (auto w = std::exchange(headWaiter_, nullptr)) w(headResult());
}

void BodyStream::onReadyRead() {
    if (!headReady_) {
        onMetaData();
        return;  // the head's waiter reads the body next
    }
    armIdle();
    if (!chunkWaiter_) return;
    if (auto c = takeChunk()) std::exchange(chunkWaiter_, nullptr)(std::move(*c));
}

void BodyStream::onFinished() {
    finished_ = true;
    headTimer_.cancel();
    idleTimer_.cancel();
    if (!headReady_) {
        headReady_ = true;
        if (auto w = std::exchange(headWaiter_, nullptr)) {
            w(headResult());
            return;
        }
    }
    if (!chunkWaiter_) return;
    if (auto c = takeChunk()) std::exchange(chunkWaiter_, nullptr)(std::move(*c));
}

std::optional<BodyStream::ChunkResult> BodyStream::takeChunk() {
    // What is buffered is at most about the read buffer. Asking for all of it lets the reply hand
    // over a block it holds as it is, where a fixed piece size would copy it.
    if (reply_)
        if (const qint64 buffered = reply_->bytesAvailable(); buffered > 0)
            return reply_->read(std::min(buffered, kReadBufferBytes));
    if (!finished_) return std::nullopt;
    if (auto e = transportError()) return std::unexpected(*e);
    return QByteArray();
}

Task<BodyStream::HeadResult> BodyStream::head() {
    if (headReady_) co_return headResult();
    Callback<HeadResult> wait(
        [this](Callback<HeadResult>::Resolve resolve) { headWaiter_ = std::move(resolve); });
    co_return co_await wait;
}

Task<BodyStream::ChunkResult> BodyStream::next() {
    if (auto c = takeChunk()) co_return std::move(*c);
    Callback<ChunkResult> wait(
        [this](Callback<ChunkResult>::Resolve resolve) { chunkWaiter_ = std::move(resolve); });
    co_return co_await wait;
}

}  // namespace brenlow::update
