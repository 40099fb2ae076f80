/*
 * Carries the control API's GET and POST requests over the app's HTTP client for callers that work
 * as coroutines. Each request creates its own client, builds its headers from the token, and
 * bridges the client's completion callback to an awaited value. The client's result is reduced to
 * a status with its body, or to an error text.
 */
#include "connection/control_http.hpp"

#include <QUrl>

#include "foundation/http_client.hpp"

namespace brenlow::connection {

namespace {

using foundation::HttpHeaders;
using foundation::HttpResult;

foundation::HttpHeaders headersFor(const QString& token, bool json) {
    HttpHeaders h;
    if (json) h.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")});
    // An empty token sends no Authorization header at all, rather than a "Bearer " with nothing
    // after it.
    if (!token.isEmpty()) h.append({QByteArrayLiteral("Authorization"), "Bearer " + token.toUtf8()});
    return h;
}

// Only the client's own error becomes the unexpected text. The status is not judged here, so
// callers must check it before they use the body.
ControlResult toResult(const HttpResult& r) {
    if (!r) return std::unexpected(r.error().text());
    return ControlReply{r->status, r->body};
}

class QtControlHttp final : public ControlHttp {
  public:
    foundation::Task<ControlResult> get(QString url, QString token, int timeoutMs) override {
        foundation::Callback<ControlResult> call([&](foundation::Callback<ControlResult>::Resolve resolve) {
            auto client = std::shared_ptr<foundation::ApiHttpClient>(foundation::createApiHttpClient());
            // The callback holds a share of the client, because the local pointer goes away as
            // soon as this setup lambda returns, while the reply may come later.
            client->get(QUrl(url), headersFor(token, false), timeoutMs,
                        [client, resolve = std::move(resolve)](HttpResult r) mutable { resolve(toResult(r)); });
        });
        co_return co_await call;
    }
    foundation::Task<ControlResult> post(QString url, QString token, QByteArray body, int timeoutMs) override {
        foundation::Callback<ControlResult> call([&](foundation::Callback<ControlResult>::Resolve resolve) {
            auto client = std::shared_ptr<foundation::ApiHttpClient>(foundation::createApiHttpClient());
            client->post(QUrl(url), headersFor(token, true), body, timeoutMs,
                         [client, resolve = std::move(resolve)](HttpResult r) mutable { resolve(toResult(r)); });
        });
        co_return co_await call;
    }
};

}  // namespace

std::unique_ptr<ControlHttp> qtControlHttp() { return std::make_unique<QtControlHttp>(); }

}  // namespace brenlow::connection
