#pragma once
// What a screen needs of the connection controller: its state, connect and disconnect, and word
// of every state change. ControllerConnectionPort adapts any controller with `state()`,
// `connect()`, `disconnect()` and a `stateChanged()` signal.
#include <QObject>
#include <functional>

#include "foundation/node_model.hpp"
#include "foundation/task.hpp"

namespace brenlow::shell::screens {

class ConnectionPort {
  public:
    virtual ~ConnectionPort() = default;
    virtual foundation::ConnectionState connectionState() const = 0;
    // Both never fail: the outcome is the state.
    virtual foundation::Task<void> connect() = 0;
    virtual foundation::Task<void> disconnect() = 0;
    // Calls `onChange` after every state change for as long as `receiver` lives.
    virtual void watch(QObject* receiver, std::function<void()> onChange) = 0;
};

template <class Controller>
class ControllerConnectionPort final : public ConnectionPort {
  public:
    explicit ControllerConnectionPort(Controller& controller) : controller_(controller) {}
    foundation::ConnectionState connectionState() const override { return controller_.state(); }
    foundation::Task<void> connect() override { return controller_.connect(); }
    foundation::Task<void> disconnect() override { return controller_.disconnect(); }
    void watch(QObject* receiver, std::function<void()> onChange) override {
        QObject::connect(&controller_, &Controller::stateChanged, receiver,
                         [onChange = std::move(onChange)] { onChange(); });
    }

  private:
    Controller& controller_;
};

}  // namespace brenlow::shell::screens
