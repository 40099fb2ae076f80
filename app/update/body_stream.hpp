#pragma once
// One streamed HTTP exchange of the installer download: the response head within a limit, then
// the body piece by piece, each piece within an idle limit, so a server that stops sending in the
// middle of a body is noticed instead of waited on forever. Nothing of the body is buffered
// beyond what the next read takes. Dropping the stream aborts the request.
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "foundation/clock.hpp"
#include "foundation/http_client.hpp"
#include "foundation/task.hpp"

class QNetworkAccessManager;
class QNetworkReply;

namespace brenlow::update {

struct StreamHead {
    int status = 0;
    foundation::HttpHeaders headers;
    std::optional<qint64> contentLength;
    std::optional<QString> header(const QByteArray& name) const;
};

class BodyStream {
  public:
    struct Limits {
        qint64 headMs = 15'000;
        qint64 idleMs = 30'000;  // 0: no idle limit
    };
    // `verb` is "GET" or "HEAD". Redirects are followed only when they do not leave https.
    BodyStream(foundation::Clock& clock, QByteArray verb, QUrl url, foundation::HttpHeaders headers,
               Limits limits);
    ~BodyStream();
    BodyStream(const BodyStream&) = delete;
    BodyStream& operator=(const BodyStream&) = delete;

    foundation::Task<std::expected<StreamHead, foundation::HttpError>> head();
    // The next piece of the body; an empty piece at its end.
    foundation::Task<std::expected<QByteArray, foundation::HttpError>> next();

  private:
    using HeadResult = std::expected<StreamHead, foundation::HttpError>;
    using ChunkResult = std::expected<QByteArray, foundation::HttpError>;
    void onMetaData();
    void onReadyRead();
    void onFinished();
    void armIdle();
    void startIdleTimer(qint64 delayMs);
    std::optional<foundation::HttpError> transportError() const;
    HeadResult headResult() const;
    std::optional<ChunkResult> takeChunk();

    foundation::Clock& clock_;
    Limits limits_;
    std::shared_ptr<QNetworkAccessManager> manager_;
    QPointer<QNetworkReply> reply_;
    std::unique_ptr<QObject> context_;
    bool headReady_ = false;
    bool finished_ = false;
    bool certificateRefused_ = false;
    std::optional<foundation::HttpError> limitError_;
    std::function<void(HeadResult)> headWaiter_;
    std::function<void(ChunkResult)> chunkWaiter_;
    foundation::TimerHandle headTimer_;
    foundation::TimerHandle idleTimer_;
    qint64 lastDataMs_ = 0;
};

}  // namespace brenlow::update
