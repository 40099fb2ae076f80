#pragma once
// The shared state of a console run, handed to the control API's handlers.

#include <atomic>
#include <memory>

#include "config/config.hpp"
#include "runtime/semaphore.hpp"
#include "tessel/control/config_paths.hpp"
#include "tessel/dial/dial_trait.hpp"

namespace tessel {

struct ConsoleState {
    ConsoleState(config::Config c, SharedDialerSlot slot)
        : config(std::move(c)), dialer_slot(std::move(slot)) {}

    // The prepared configuration, fixed for the run.
    const config::Config config;
    const SharedDialerSlot dialer_slot;
    // True from creation until the shutdown clears it; read without a lock.
    std::atomic<bool> running{true};
    // One node switch at a time, so that the routing profile and the UDP lane installed last
    // always belong to the dialer in the slot.
    runtime::AsyncSemaphore switch_lock{1};
    // Where the file paths of a request may lead; none: taken as given (tests without files).
    std::shared_ptr<const PathPolicy> paths;
};

}  // namespace tessel
