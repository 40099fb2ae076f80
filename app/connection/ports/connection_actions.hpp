#pragma once
// What the mode controllers ask of the connection controller: its status and data, a full
// restart, the hot engine switch and the administrator prompt. The connection controller
// implements it; the mode controllers call it only after construction, so a composition root may
// build them before it.

#include <QString>

#include <optional>

#include "connection/ports/conn_error.hpp"
#include "foundation/node_model.hpp"
#include "foundation/task.hpp"

namespace brenlow::connection {

class ConnectionActions {
  public:
    virtual ~ConnectionActions() = default;
    virtual foundation::ConnectionStatus connectionStatus() const = 0;
    // The detail of the error state, or the empty text.
    virtual QString connectionErrorText() const = 0;
    // The subscription text the running connection was built from.
    virtual std::optional<QString> lastConfigText() const = 0;
    virtual QString selectedNodeTag() const = 0;
    virtual foundation::Task<void> disconnect() = 0;
    virtual foundation::Task<void> connect(bool force) = 0;
    // Moves a running connection to another engine; fails with elevationRequired, with
    // restartRequired when only a new start can do it, or with the failure of the switch.
    virtual foundation::Task<ConnResult<void>> switchRunningEngine(foundation::EngineMode next,
                                                                   foundation::EngineMode old) = 0;
    virtual void requestElevation() = 0;
};

}  // namespace brenlow::connection
