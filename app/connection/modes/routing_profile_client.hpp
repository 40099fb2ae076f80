#pragma once
// The hot routing change of a running tessel: POST "/set-routing-profile" with the new routing
// part of its configuration. A tessel without the route answers 404, which marks the core as
// unable to switch in place so the caller reconnects instead. Never fails: every failure is
// logged and answers false.

#include <QByteArray>
#include <QString>

#include <functional>

#include "connection/tessel/control_api.hpp"
#include "foundation/log_service.hpp"
#include "foundation/task.hpp"

namespace brenlow::connection {

class RoutingProfileClient {
  public:
    // POSTs a JSON body to the control API path; the result comes back on the event loop.
    using Post = std::function<foundation::Task<ApiResult>(QString path, QByteArray body, int limitMs)>;

    RoutingProfileClient(foundation::LogService& log, Post post) : log_(log), post_(std::move(post)) {}

    foundation::Task<bool> setRoutingMode(QString modeText, QString profileConfig);
    foundation::Task<bool> setRoutingProfile(QString profileConfig);

    bool routingHotSwitchUnsupported() const { return unsupported_; }

  private:
    foundation::LogService& log_;
    Post post_;
    bool unsupported_ = false;
};

// The production Post: through the app's control API client, with its base and token.
RoutingProfileClient::Post controlApiPost(ControlApi& api);

}  // namespace brenlow::connection
