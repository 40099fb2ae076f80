/*
 * Owns the process-wide session slot, built on first use, and empties a slot at shutdown.
 */
#include "tessel/service_session.hpp"

namespace tessel {

ServiceSessionSlot& service_session() {
    static ServiceSessionSlot slot;
    return slot;
}

boost::asio::awaitable<void> shutdown_session(ServiceSessionSlot& slot) {
    auto guard = co_await slot.lock();
    // The guard outlives the teardown, so a waiting command cannot start over a half-stopped
    // pipeline.
    auto running = std::move(slot.session());
    if (running) {
        co_await running->teardown();
        running.reset();
    }
}

boost::asio::awaitable<void> shutdown_session() { co_await shutdown_session(service_session()); }

}  // namespace tessel
