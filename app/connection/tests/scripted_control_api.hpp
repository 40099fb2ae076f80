#pragma once
// tessel's control API answered from a script, and the requests that were made. It has the base
// of the ControlApiBase it is given: without one nothing is recorded, as the real client sends nothing.
#include <QByteArray>
#include <QString>

#include <deque>
#include <functional>
#include <vector>

#include "connection/tessel/control_api.hpp"
#include "connection/tessel/control_api_base.hpp"

namespace brenlow::connection::corekit {

class ScriptedControlApi final : public ControlApi {
  public:
    struct Request {
        QString method;
        QString path;
        QByteArray body;
    };

    explicit ScriptedControlApi(const ControlApiBase& base) : base_(base) {}

    // Replies in order; the last one repeats. `answer` takes precedence when set.
    std::deque<ApiResult> replies;
    std::function<ApiResult(const Request&)> answer;
    std::vector<Request> requests;

    static ApiResult ok(const char* body) { return ApiReply{200, QByteArray(body)}; }
    static ApiResult status(int code, const char* body = "") { return ApiReply{code, QByteArray(body)}; }
    static ApiResult failure(const char* text) {
        return std::unexpected(ApiFailure{ApiFailure::Kind::other, QString::fromUtf8(text), std::nullopt});
    }

    // While set, replies wait for release().
    bool hold = false;
    int heldCount() const { return static_cast<int>(held_.size()); }
    void release() {
        auto waiting = std::move(held_);
        held_.clear();
        for (auto& w : waiting)
            w(true);
    }

    std::optional<QString> base() const override { return base_.base(); }
    foundation::Task<ApiResult> get(QString path, int) override {
        return call({QStringLiteral("GET"), std::move(path), {}});
    }
    foundation::Task<ApiResult> post(QString path, QByteArray body, int) override {
        return call({QStringLiteral("POST"), std::move(path), std::move(body)});
    }
    foundation::Task<ApiResult> postLines(QString path, QByteArray body, int, int, LineSink) override {
        return call({QStringLiteral("POST"), std::move(path), std::move(body)});
    }

  private:
    foundation::Task<ApiResult> call(Request r) {
        if (!base_.base())
            co_return std::unexpected(ApiFailure{
                ApiFailure::Kind::noBase, QStringLiteral("control API base is not known"), std::nullopt});
        if (hold) {
            foundation::Callback<bool> wait(
                [this](foundation::Callback<bool>::Resolve resolve) { held_.push_back(std::move(resolve)); });
            co_await wait;
        }
        co_return next(std::move(r));
    }
    ApiResult next(Request r) {
        requests.push_back(r);
        if (answer) return answer(r);
        if (replies.empty()) return failure("no scripted reply");
        ApiResult out = replies.front();
        if (replies.size() > 1) replies.pop_front();
        return out;
    }

    const ControlApiBase& base_;
    std::vector<foundation::Callback<bool>::Resolve> held_;
};

}  // namespace brenlow::connection::corekit
