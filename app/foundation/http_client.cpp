#include "foundation/http_client.hpp"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QStringDecoder>
#include <QTimer>
#include <optional>

#include "foundation/trust_roots.hpp"

namespace brenlow::foundation {
namespace {

// `certificateRefused`: the peer's certificate failed verification (Qt reported certificate errors
// before it broke off the handshake). Said in the words the error-text rules look for, since
// Qt's own text names only the handshake.
HttpError errorOf(QNetworkReply::NetworkError code, const QString& detail, bool certificateRefused) {
    switch (code) {
        case QNetworkReply::SslHandshakeFailedError:
            if (certificateRefused)
                return {QStringLiteral("HandshakeException"),
                        QStringLiteral("CERTIFICATE_VERIFY_FAILED: ") + detail};
            return {QStringLiteral("HandshakeException"), detail};
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::RemoteHostClosedError:
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::UnknownNetworkError:
            return {QStringLiteral("SocketException"), detail};
        default:
            return {QStringLiteral("HttpException"), detail};
    }
}

}  // namespace

// The system and built-in roots are read once per process (the system store alone takes a second
// to parse in a sanitizer build); the extra file again whenever BRENLOW_EXTRA_CA names another one.
QSslConfiguration apiTlsConfiguration() {
    static const QList<QSslCertificate> builtIn = [] {
        QList<QSslCertificate> roots = QSslConfiguration::systemCaCertificates();
        roots += QSslCertificate::fromData(QByteArray(kIsrgRootX1Pem), QSsl::Pem);
        roots += QSslCertificate::fromData(QByteArray(kUserTrustRsaPem), QSsl::Pem);
        return roots;
    }();
    static QString builtFor;
    static std::optional<QSslConfiguration> cached;
    const QString extra = qEnvironmentVariable("BRENLOW_EXTRA_CA");
    if (cached && builtFor == extra) return *cached;
    builtFor = extra;
    cached = [&extra] {
        QSslConfiguration c = QSslConfiguration::defaultConfiguration();
        QList<QSslCertificate> roots = builtIn;
        if (!extra.isEmpty()) {
            QFile f(extra);
            if (f.open(QIODevice::ReadOnly)) roots += QSslCertificate::fromData(f.readAll(), QSsl::Pem);
        }
        c.setCaCertificates(roots);
        return c;
    }();
    return *cached;
}

QByteArray HttpResponse::header(const QByteArray& name) const {
    for (const auto& [k, v] : headers) {
        if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
    }
    return {};
}

QString HttpResponse::text() const {
    const QByteArray type = header("Content-Type").toLower();
    if (const qsizetype at = type.indexOf("charset="); at >= 0) {
        QByteArray charset = type.mid(at + 8).trimmed();
        if (const qsizetype end = charset.indexOf(';'); end >= 0) charset = charset.left(end).trimmed();
        charset.replace('"', "");
        QStringDecoder decoder(charset.constData());
        if (decoder.isValid()) return decoder.decode(body);
    }
    return QString::fromUtf8(body);
}

HttpLimits& httpLimits() {
    static HttpLimits limits;
    return limits;
}

// The last reference may go inside a reply's destructor, and the reply is the manager's child:
// the manager is deleted from the event loop, never from there.
ApiHttpClient::ApiHttpClient()
    : manager_(new QNetworkAccessManager, [](QNetworkAccessManager* m) { m->deleteLater(); }) {
    manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

ApiHttpClient::~ApiHttpClient() = default;

namespace {
int& runningCount() {
    static int n = 0;
    return n;
}
// Lives in the reply's finished handler, so it goes with the reply, however the reply ends.
struct RunningRequest {
    RunningRequest() { ++runningCount(); }
    ~RunningRequest() { --runningCount(); }
    RunningRequest(const RunningRequest&) = delete;
    RunningRequest& operator=(const RunningRequest&) = delete;
};
}  // namespace

int runningApiRequests() { return runningCount(); }

void ApiHttpClient::get(const QUrl& url, const HttpHeaders& headers, int timeoutMs, HttpDone done) {
    send("GET", url, headers, {}, timeoutMs, std::move(done));
}

void ApiHttpClient::post(const QUrl& url, const HttpHeaders& headers, const QByteArray& body, int timeoutMs,
                         HttpDone done) {
    send("POST", url, headers, body, timeoutMs, std::move(done));
}

void ApiHttpClient::send(const QByteArray& verb, const QUrl& url, const HttpHeaders& headers,
                         const QByteArray& body, int timeoutMs, HttpDone done) {
    QNetworkRequest request(url);
    request.setSslConfiguration(apiTlsConfiguration());
    for (const auto& [k, v] : headers)
        request.setRawHeader(k, v);
    QNetworkReply* reply = verb == "GET" ? manager_->get(request) : manager_->post(request, body);
    // The reply keeps the manager alive, so dropping the client does not cut it off.
    auto manager = manager_;
    auto timedOut = std::make_shared<bool>(false);
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, reply, [reply, timedOut] {
        *timedOut = true;
        reply->abort();
    });
    timer->start(timeoutMs);
    auto certificateRefused = std::make_shared<bool>(false);
    auto running = std::make_shared<RunningRequest>();
    QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                     [certificateRefused](const QList<QSslError>& errors) {
                         for (const QSslError& e : errors)
                             if (e.error() != QSslError::NoError && e.error() != QSslError::UnspecifiedError)
                                 *certificateRefused = true;
                     });
    QObject::connect(
        reply, &QNetworkReply::finished, reply,
        [reply, manager, timedOut, certificateRefused, running, timeoutMs, done = std::move(done)]() mutable {
            reply->deleteLater();
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (*timedOut) {
                done(std::unexpected(
                    HttpError{QStringLiteral("TimeoutException"),
                              QStringLiteral("no complete response within %1 ms").arg(timeoutMs)}));
                return;
            }
            // Transport failures sit below the HTTP-status errors; one after the status line means
            // the connection broke mid-body, and a cut-off body is no response.
            const QNetworkReply::NetworkError error = reply->error();
            if (status == 0 ||
                (error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied)) {
                done(std::unexpected(errorOf(error, reply->errorString(), *certificateRefused)));
                return;
            }
            HttpResponse r;
            r.status = status;
            r.reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
            r.body = reply->readAll();
            for (const auto& pair : reply->rawHeaderPairs())
                r.headers.append({pair.first, pair.second});
            done(std::move(r));
        });
}

std::unique_ptr<ApiHttpClient> createApiHttpClient() {
    return std::make_unique<ApiHttpClient>();
}

void apiGet(const QUrl& url, const HttpHeaders& headers, HttpDone done) {
    auto client = createApiHttpClient();
    client->get(url, headers, httpLimits().requestMs, std::move(done));
}

void apiPost(const QUrl& url, const HttpHeaders& headers, const QByteArray& body, HttpDone done) {
    auto client = createApiHttpClient();
    client->post(url, headers, body, httpLimits().requestMs, std::move(done));
}

}  // namespace brenlow::foundation
