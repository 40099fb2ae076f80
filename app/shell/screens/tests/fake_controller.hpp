/*
 * Stands in for a connection controller with no work behind it: connect and disconnect change the
 * state through set, which emits stateChanged before the already finished task is returned.
 */
#pragma once
// A controller shaped like the connection controller (state, connect, disconnect, stateChanged),
// for the screens' adapter.
#include <QObject>

#include "foundation/node_model.hpp"
#include "foundation/task.hpp"

namespace brenlow::shell::screens {

class FakeController : public QObject {
    Q_OBJECT
  public:
    const foundation::ConnectionState& state() const { return state_; }
    foundation::Task<void> connect(bool force = false) {
        forced = force;
        set({foundation::ConnectionStatus::connected, QStringLiteral("Connected"), std::nullopt});
        return foundation::Task<void>::ready();
    }
    foundation::Task<void> disconnect() {
        set({});
        return foundation::Task<void>::ready();
    }
    void set(foundation::ConnectionState next) {
        state_ = std::move(next);
        emit stateChanged();
    }
    // Starts as true, so a test that finds false knows connect ran with its default argument.
    bool forced = true;

  signals:
    void stateChanged();

  private:
    foundation::ConnectionState state_;
};

}  // namespace brenlow::shell::screens
