#pragma once
// The connection controller reads the modes in force, and the mode controllers act on the
// controller: the three are built in a cycle. Whoever builds them builds these links first, hands
// them to the controller, and points them at the mode controllers once those exist.

#include "connection/ports/mode_readers.hpp"

namespace brenlow::connection {

struct ModeLinks {
    struct Engine final : EngineModeReader {
        const EngineModeReader* to = nullptr;
        foundation::EngineMode mode() const override { return to->mode(); }
    } engine;
    struct Routing final : RoutingModeReader {
        const RoutingModeReader* to = nullptr;
        foundation::RoutingMode mode() const override { return to->mode(); }
    } routing;

    void point(const EngineModeReader& e, const RoutingModeReader& r) {
        engine.to = &e;
        routing.to = &r;
    }
};

}  // namespace brenlow::connection
