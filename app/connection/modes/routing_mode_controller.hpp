#pragma once
// The user's routing mode (rule, shown as Smart, or global). A change while connected goes to the
// running tessel in place; a core that refuses it rolls the choice back, and a core that does
// not know the route is reconnected instead. The choice is persisted in `routing_mode_v1`.

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include "connection/ports/conn_error.hpp"
#include "connection/ports/connection_actions.hpp"
#include "connection/config/core_config_builder.hpp"
#include "connection/ports/mode_readers.hpp"
#include "connection/modes/routing_profile_client.hpp"
#include "connection/modes/settings_store.hpp"
#include "foundation/log_service.hpp"
#include "foundation/node_model.hpp"
#include "foundation/task.hpp"

namespace brenlow::connection {

class EngineModeController;

struct RoutingState {
    bool loaded = false;
    foundation::RoutingMode mode = foundation::RoutingMode::rule;
    std::optional<QString> error;
};

class RoutingModeController : public QObject, public RoutingModeReader {
    Q_OBJECT

  public:
    struct Deps {
        SettingsStore& settings;
        foundation::LogService& log;
        ConnectionActions& connection;
        const EngineModeController& engine;
        RoutingProfileClient& core;
        const CoreConfigBuilder& builder;
        std::function<QString()> workDir;
    };

    // Loads the stored choice at once.
    explicit RoutingModeController(Deps deps, QObject* parent = nullptr);

    const RoutingState& state() const { return state_; }
    foundation::RoutingMode mode() const override { return state_.mode; }
    bool busy() const { return busy_; }

    foundation::Task<void> setRoutingMode(foundation::RoutingMode mode);
    // True when the mode is in force or will be at the next connect.
    foundation::Task<ConnResult<bool>> applyRoutingOnCore(foundation::RoutingMode mode);
    ConnResult<QString> buildRoutingSwitchConfig(foundation::RoutingMode mode) const;

    void dispose() { alive_ = false; }

  signals:
    void stateChanged();

  private:
    void setState(RoutingState next);

    Deps d_;
    RoutingState state_;
    bool alive_ = true;
    bool busy_ = false;
};

}  // namespace brenlow::connection
