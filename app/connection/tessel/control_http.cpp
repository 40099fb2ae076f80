/*
 * Sends single HTTP requests and decides for each whether its connection has to pass the check.
 * Both verbs meet in send(), which compares the target with the base given at construction and
 * lets the object's LoopbackClient do the transfer. The clock is held by reference and must
 * outlive the object.
 */
#include "connection/tessel/control_http.hpp"

#include <QUrl>

#include "connection/tessel/loopback_http.hpp"

namespace brenlow::connection {

namespace {

class CheckedControlHttp final : public ControlHttp {
  public:
    CheckedControlHttp(foundation::Clock& clock, QString checkedBase, ConnectionCheck check)
        : clock_(clock), checkedUrl_(checkedBase), check_(std::move(check)) {}

    foundation::Task<ControlResult> get(QString url, QString token, int timeoutMs) override {
        return send("GET", std::move(url), std::move(token), {}, timeoutMs);
    }
    foundation::Task<ControlResult> post(QString url, QString token, QByteArray body, int timeoutMs) override {
        return send("POST", std::move(url), std::move(token), std::move(body), timeoutMs);
    }

  private:
    foundation::Task<ControlResult> send(QByteArray verb, QString url, QString token, QByteArray body,
                                         int timeoutMs) {
        const QUrl target(url);
        const bool checked = target.scheme() == checkedUrl_.scheme() && target.host() == checkedUrl_.host() &&
                             target.port(80) == checkedUrl_.port(80);
        // Taken before verb is moved into the request.
        const bool json = verb == "POST";
        auto request = client_.send(clock_,
                                    LoopbackRequest{std::move(verb), target, std::move(token), std::move(body), json,
                                                    timeoutMs, 0, nullptr},
                                    checked ? check_ : ConnectionCheck());
        const ApiResult r = co_await request;
        // Only the text goes on; kind and osCode end here.
        if (!r) co_return std::unexpected(r.error().text);
        co_return ControlReply{r->status, r->body};
    }

    foundation::Clock& clock_;
    QUrl checkedUrl_;
    ConnectionCheck check_;
    LoopbackClient client_;
};

}  // namespace

std::unique_ptr<ControlHttp> checkedControlHttp(foundation::Clock& clock, QString checkedBase, ConnectionCheck check) {
    return std::make_unique<CheckedControlHttp>(clock, std::move(checkedBase), std::move(check));
}

}  // namespace brenlow::connection
