#pragma once
// The service-mode session: the running pipeline behind one lock. The dispatcher builds and
// swaps it on the app's commands; the host tears it down at service stop.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime/semaphore.hpp"

namespace tessel {

// One running pipeline; its teardown stops everything it started.
class ServiceSession {
public:
    virtual ~ServiceSession() = default;
    virtual boost::asio::awaitable<void> teardown() = 0;
};

class ServiceSessionSlot {
public:
    // Exclusive access to the slot for the duration of one command.
    boost::asio::awaitable<runtime::Permit> lock() { co_return co_await mutex_.acquire(); }
    std::unique_ptr<ServiceSession>& session() { return session_; }

private:
    runtime::AsyncSemaphore mutex_{1};
    std::unique_ptr<ServiceSession> session_;
};

// The process-wide session slot of service mode.
ServiceSessionSlot& service_session();

// Takes the running session out under the lock and tears it down; with none running it only
// takes and releases the lock. Never fails.
boost::asio::awaitable<void> shutdown_session(ServiceSessionSlot& slot);
// The same on the process-wide slot.
boost::asio::awaitable<void> shutdown_session();

}  // namespace tessel
