#pragma once
// The app's HTTP client for backend requests: a fresh client per request or race, trusting the
// system roots, the two carried public roots and the certificates of BRENLOW_EXTRA_CA, never
// accepting a bad certificate. Every request has a limit on the complete response.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>
#include <expected>
#include <functional>
#include <memory>
#include <utility>

class QNetworkAccessManager;
class QSslConfiguration;

namespace brenlow::foundation {

using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

struct HttpResponse {
    int status = 0;
    QByteArray reason;
    QByteArray body;
    HttpHeaders headers;
    // The value of a header, matched without regard to case; empty when absent.
    QByteArray header(const QByteArray& name) const;
    // The body decoded by the charset its Content-Type names; UTF-8 when it names none or one
    // that is not known.
    QString text() const;
};

// A failed request in the form the user-message rules read: the kind of failure as a type name
// ("TimeoutException", "HandshakeException", "SocketException", "HttpException") and a detail.
struct HttpError {
    QString typeName;
    QString message;
    QString text() const { return typeName + QLatin1String(": ") + message; }
};

using HttpResult = std::expected<HttpResponse, HttpError>;
using HttpDone = std::function<void(HttpResult)>;

class ApiHttpClient {
  public:
    ApiHttpClient();
    ~ApiHttpClient();
    ApiHttpClient(const ApiHttpClient&) = delete;
    ApiHttpClient& operator=(const ApiHttpClient&) = delete;

    // `done` runs once on the event loop. Requests still running when the client is dropped
    // finish on their own; their results go to their callbacks.
    void get(const QUrl& url, const HttpHeaders& headers, int timeoutMs, HttpDone done);
    void post(const QUrl& url, const HttpHeaders& headers, const QByteArray& body, int timeoutMs,
              HttpDone done);

  private:
    void send(const QByteArray& verb, const QUrl& url, const HttpHeaders& headers, const QByteArray& body,
              int timeoutMs, HttpDone done);
    std::shared_ptr<QNetworkAccessManager> manager_;
};

std::unique_ptr<ApiHttpClient> createApiHttpClient();

// The TLS settings of the app's own clients: the system roots, the two carried roots and the
// certificates of BRENLOW_EXTRA_CA. For clients that stream (the installer download).
QSslConfiguration apiTlsConfiguration();

// How long requests may take; production values by default, tests shorten them.
struct HttpLimits {
    int probeMs = 4000;
    int requestMs = 12000;
    int grantMs = 10000;
    int subscribeMs = 15000;
    int ticketMs = 20000;
};
HttpLimits& httpLimits();

// One GET or POST through a new client with the request limit; the client is dropped after.
void apiGet(const QUrl& url, const HttpHeaders& headers, HttpDone done);
void apiPost(const QUrl& url, const HttpHeaders& headers, const QByteArray& body, HttpDone done);

// Requests of the app's clients whose reply still exists (its callback has not run, or the reply
// is not yet deleted). Tests wait for none before they drop what the callbacks use.
int runningApiRequests();

}  // namespace brenlow::foundation
