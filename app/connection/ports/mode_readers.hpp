#pragma once
// What the connection controller reads of the user's modes: the engine and the routing mode in
// force. The mode controllers implement them, so the controller never holds the controllers that
// call it back.

#include "foundation/node_model.hpp"

namespace brenlow::connection {

class EngineModeReader {
  public:
    virtual ~EngineModeReader() = default;
    virtual foundation::EngineMode mode() const = 0;
};

class RoutingModeReader {
  public:
    virtual ~RoutingModeReader() = default;
    virtual foundation::RoutingMode mode() const = 0;
};

}  // namespace brenlow::connection
