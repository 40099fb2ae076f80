#pragma once
// Moves a running tessel to another engine with a whole new configuration through POST
// "/switch", turning the system proxy off or on around it, and puts the old configuration and
// proxy back when a step fails. Only the service starts or stops TUN on "/switch"; a child
// tessel keeps the engine it was started with, so against a child the switch is refused with
// restartRequired before anything is changed.

#include <QString>

#include <boost/json/object.hpp>

#include <optional>

#include "connection/ports/conn_error.hpp"
#include "foundation/log_service.hpp"
#include "foundation/node_model.hpp"
#include "foundation/task.hpp"

namespace brenlow::connection {

// What the switch needs of the core process manager and the system proxy control.
class EngineSwitchPort {
  public:
    virtual ~EngineSwitchPort() = default;
    virtual bool coreRunning() const = 0;
    virtual bool hasApiBase() const = 0;
    virtual bool serviceMode() const = 0;
    // The engine of the running tessel, none when unset.
    virtual std::optional<foundation::EngineMode> runningEngineMode() const = 0;
    // None clears it.
    virtual void setRunningEngineMode(std::optional<foundation::EngineMode> engine) = 0;
    virtual bool isElevated() const = 0;
    // The TUN driver library beside the app's executable.
    virtual bool tunDriverPresent() const = 0;
    // POST "/switch" {"config": config} to the running tessel, 30 s.
    virtual foundation::Task<ConnResult<void>> postServiceSwitch(boost::json::object config) = 0;
    // True once 127.0.0.1:<port> accepts a connection, false after `limitMs`.
    virtual foundation::Task<bool> waitLocalPort(int port, int limitMs) = 0;
    virtual foundation::Task<ConnResult<void>> enableSystemProxySerialized() = 0;
    virtual foundation::Task<ConnResult<void>> disableSystemProxySerialized() = 0;
    // Off while TUN carries the traffic, the user's values kept for the end of the session. Stand-ins
    // that do not tell the two apart may leave it to their disable.
    virtual foundation::Task<ConnResult<void>> turnSystemProxyOffSerialized() {
        return disableSystemProxySerialized();
    }
};

struct EngineSwitchRequest {
    QString newConfig;
    foundation::EngineMode targetEngine = foundation::EngineMode::systemProxy;
    QString oldConfig;
    // None: nothing to roll back to.
    std::optional<foundation::EngineMode> previousEngine;
};

foundation::Task<ConnResult<void>> hotSwitchEngine(EngineSwitchPort& core, foundation::LogService& log,
                                                   EngineSwitchRequest request);

// "TUN 驱动缺失 (wintun.dll)，请重新安装或切换到系统代理模式" or the English text.
QString tunDriverMissingText(bool chinese);
// "需要管理员权限，请授权后重试" or the English text.
QString elevationRequiredText(bool chinese);

}  // namespace brenlow::connection
