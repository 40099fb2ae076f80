/*
 * Stands in for the HTTP client by passing get and post through the same two steps: an optional
 * wait while hold is set, then next, which records the request and picks its reply. The time limit
 * is ignored, so a held request stays pending until release is called.
 */
#pragma once
// Control API replies from a script, and the requests that were made.
#include <QByteArray>
#include <QString>

#include <deque>
#include <functional>
#include <vector>

#include "connection/tessel/control_http.hpp"

namespace brenlow::connection::corekit {

class ScriptedControlHttp final : public ControlHttp {
  public:
    struct Request {
        QString method;
        QString url;
        QString token;
        QByteArray body;
    };

    // Replies in order; the last one repeats. `answer` takes precedence when set.
    std::deque<ControlResult> replies;
    std::function<ControlResult(const Request&)> answer;
    std::vector<Request> requests;

    static ControlResult ok(const char* body) { return ControlReply{200, QByteArray(body)}; }
    static ControlResult status(int code, const char* body = "") { return ControlReply{code, QByteArray(body)}; }
    static ControlResult failure(const char* text) { return std::unexpected(QString::fromUtf8(text)); }

    // While set, replies wait for release().
    bool hold = false;
    // Held requests are not yet in requests, so this count is how a test sees that they were made.
    int heldCount() const { return static_cast<int>(held_.size()); }
    // The list is moved out first because a resumed caller may send another request at once and,
    // with hold still set, add to held_ during the loop.
    void release() {
        auto waiting = std::move(held_);
        held_.clear();
        for (auto& w : waiting)
            w(true);
    }

    foundation::Task<ControlResult> get(QString url, QString token, int) override {
        if (hold) co_await wait();
        co_return next({QStringLiteral("GET"), url, token, {}});
    }
    foundation::Task<ControlResult> post(QString url, QString token, QByteArray body, int) override {
        if (hold) co_await wait();
        co_return next({QStringLiteral("POST"), url, token, body});
    }

  private:
    foundation::Callback<bool> wait() {
        return foundation::Callback<bool>([this](foundation::Callback<bool>::Resolve r) { held_.push_back(std::move(r)); });
    }
    std::vector<foundation::Callback<bool>::Resolve> held_;

    // Replies A and B answer three requests with A, B, B; an empty list gives a failure.
    ControlResult next(Request r) {
        requests.push_back(r);
        if (answer) return answer(r);
        if (replies.empty()) return failure("no scripted reply");
        ControlResult out = replies.front();
        if (replies.size() > 1) replies.pop_front();
        return out;
    }
};

}  // namespace brenlow::connection::corekit
