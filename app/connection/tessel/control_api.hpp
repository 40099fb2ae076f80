#pragma once
// The app's one client of the running tessel's control API (loopback JSON): the statistics poll,
// node switching, routing changes, URL tests and the log tail all go through it. Its base and
// token are those of ControlApiBase; without a base no request is made: a guessed port could
// reach another program with node credentials.

#include <QByteArray>
#include <QString>

#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "connection/tessel/control_api_base.hpp"
#include "foundation/clock.hpp"
#include "foundation/task.hpp"

class QNetworkAccessManager;

namespace brenlow::connection {

class LoopbackClient;

struct ApiReply {
    int status = 0;
    QByteArray body;
};

struct ApiFailure {
    enum class Kind { other, timedOut, noBase };
    Kind kind = Kind::other;
    QString text;
    // The operating system's error code of a socket failure, when the transport knows it.
    std::optional<int> osCode;
};

using ApiResult = std::expected<ApiReply, ApiFailure>;

class ControlApi {
  public:
    // Called per line of a streamed body; an error text stops the stream and fails the call.
    using LineSink = std::function<std::optional<QString>(const QByteArray& line)>;

    virtual ~ControlApi() = default;
    // "http://127.0.0.1:<port>" of the running tessel, or none.
    virtual std::optional<QString> base() const = 0;
    virtual foundation::Task<ApiResult> get(QString path, int limitMs) = 0;
    // POST with Content-Type application/json; the limit covers the complete response.
    virtual foundation::Task<ApiResult> post(QString path, QByteArray body, int limitMs) = 0;
    // POST whose 200 body is handed over line by line as it arrives: the head must come within
    // headMs and every further line within gapMs. A reply other than 200 comes back whole.
    virtual foundation::Task<ApiResult> postLines(QString path, QByteArray body, int headMs, int gapMs,
                                                  LineSink onLine) = 0;
};

// The control API over loopback HTTP, never through a proxy; every request carries the token of
// the base when it has one.
class LoopbackControlApi final : public ControlApi {
  public:
    LoopbackControlApi(foundation::Clock& clock, const ControlApiBase& base);
    ~LoopbackControlApi() override;

    std::optional<QString> base() const override;
    foundation::Task<ApiResult> get(QString path, int limitMs) override;
    foundation::Task<ApiResult> post(QString path, QByteArray body, int limitMs) override;
    foundation::Task<ApiResult> postLines(QString path, QByteArray body, int headMs, int gapMs,
                                          LineSink onLine) override;

  private:
    foundation::Task<ApiResult> send(QByteArray verb, QString path, QByteArray body, int headMs, int gapMs,
                                     LineSink onLine);
    foundation::Clock& clock_;
    const ControlApiBase& base_;
    std::shared_ptr<QNetworkAccessManager> manager_;
    std::unique_ptr<LoopbackClient> checked_;  // the connections of a base with a check
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// True for the failures of a control API that does not accept connections yet.
bool isConnectionRefused(const ApiFailure& failure);

}  // namespace brenlow::connection
