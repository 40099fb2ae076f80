#pragma once
// The user's engine mode (system proxy or TUN). While disconnected a change is only stored for
// the next connect; while connected the running tessel is moved to the new engine in place, and
// when that fails the connection restarts in full (with the kept engine, or with the new one
// when only a new start can run it). Persisted in `engine_mode_v1`.

#include <QObject>

#include "connection/ports/connection_actions.hpp"
#include "connection/ports/mode_readers.hpp"
#include "connection/modes/settings_store.hpp"
#include "foundation/log_service.hpp"
#include "foundation/node_model.hpp"
#include "foundation/task.hpp"

namespace brenlow::connection {

class EngineModeController : public QObject, public EngineModeReader {
    Q_OBJECT

  public:
    // Loads the stored choice at once.
    EngineModeController(SettingsStore& settings, foundation::LogService& log, ConnectionActions& connection,
                         QObject* parent = nullptr);

    foundation::EngineMode mode() const override { return mode_; }
    bool switching() const { return switching_; }

    foundation::Task<void> setEngineMode(foundation::EngineMode mode);

  signals:
    void modeChanged();

  private:
    void adopt(foundation::EngineMode mode);
    foundation::Task<void> restart(QString failurePrefix);

    SettingsStore& settings_;
    foundation::LogService& log_;
    ConnectionActions& connection_;
    foundation::EngineMode mode_ = foundation::EngineMode::systemProxy;
    bool switching_ = false;
};

}  // namespace brenlow::connection
