#pragma once
// The service side of the service control manager: a process started by the manager hands its
// main thread to the dispatcher, which runs the service main on a thread of its own, delivers
// controls to the registered handler on the dispatcher's thread, and passes the status reports
// on to the manager.
//
// On Linux the manager's supervisor passes the control channel to the service process in the
// environment variable BRENLOW_SERVICE_CHANNEL; without a live channel the dispatcher fails with
// error 1063.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_manager.hpp"
#include "runtime/io_error.hpp"

namespace platform {

// Names the registration a status report belongs to.
struct ServiceStatusHandle {
    std::uint64_t value = 0;
};

class ServiceHost {
  public:
    // Called once with the start arguments (the service name first).
    using ServiceMain = std::function<void(std::vector<std::string> args)>;
    // Gets the control code (with event type and data, 0 and null for the basic controls) and
    // returns the Win32 result code that the manager hands back to the sender of the control.
    using ControlHandler =
        std::function<std::uint32_t(std::uint32_t control, std::uint32_t event_type, void* event_data)>;

    // Connects to the manager and runs `service_main`. Blocks until the service main has
    // returned and the service has reported the stopped state (or the manager is gone).
    // 1063 when the process was not started by the manager, 1056 when a dispatcher runs already.
    static tessel::Status start_service_ctrl_dispatcher(std::string_view name, ServiceMain service_main);

    // Registers the control handler of the running service. 1063 without a running dispatcher.
    static tessel::Result<ServiceStatusHandle> register_service_ctrl_handler(std::string_view name,
                                                                             ControlHandler handler);

    // Reports the service's status; returns once the manager has recorded it. 6 for a handle
    // that is not the current registration, 13 for a state outside 1..7, 1063 when the manager
    // is gone.
    static tessel::Status set_service_status(ServiceStatusHandle handle, const ServiceStatus& status);
};

}  // namespace platform
