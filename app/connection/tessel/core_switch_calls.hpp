#pragma once
// POST /switch to the running tessel: the configuration of the new node as a JSON object, retried
// while the control API does not accept connections yet (a core that is still starting), with the
// flags that tell the caller why a switch did not happen. The statistics side is told when a
// switch begins and ends, so the failed reads it causes do not count toward a reconnect.

#include <QString>

#include <functional>
#include <optional>

#include "connection/tessel/control_api.hpp"
#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "foundation/task.hpp"

namespace brenlow::connection {

struct SwitchCallLimits {
    int retryWindowMs = 7000;
    int retryStepMs = 350;
    int requestMs = 14000;
};

class CoreSwitchCalls {
  public:
    using Limits = SwitchCallLimits;
    // Called with true before the POST and with false once it is answered.
    using SwitchActivity = std::function<void(bool inProgress)>;

    CoreSwitchCalls(ControlApi& api, foundation::Clock& clock, foundation::LogService& log,
                    Limits limits = {}, SwitchActivity onSwitchActivity = {})
        : api_(api),
          clock_(clock),
          log_(log),
          limits_(limits),
          onSwitchActivity_(std::move(onSwitchActivity)) {}

    // True once tessel answered {"ok": true}.
    foundation::Task<bool> sendSwitchToCore(QString targetTag, QString configText);
    foundation::Task<bool> postSwitch(QString targetTag, QString configText);
    // The response of any status, or none when the API kept refusing connections (or failed).
    foundation::Task<std::optional<ApiReply>> postSwitchWithRetry(QByteArray body, QString targetTag);

    // Why the last switch did not happen.
    bool lastSwitchCoreNotReady() const { return lastSwitchCoreNotReady_; }
    bool lastSwitchKeptCurrent() const { return lastSwitchKeptCurrent_; }

  private:
    ControlApi& api_;
    foundation::Clock& clock_;
    foundation::LogService& log_;
    Limits limits_;
    SwitchActivity onSwitchActivity_;
    bool lastSwitchCoreNotReady_ = false;
    bool lastSwitchKeptCurrent_ = false;
};

// tessel's refusal when its probe of the new node timed out and the old path carries on.
bool isKeptCurrentNodeError(const QString& text);

}  // namespace brenlow::connection
