#pragma once
// The Windows service BrenlowCore: installation and removal, and the host that runs when the
// service manager starts tessel with --service.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/service_host.hpp"
#include "runtime/io_error.hpp"
#include "tessel/control/http_server.hpp"
#include "tessel/service/stop_channel.hpp"

namespace tessel {

inline constexpr const char* kServiceName = "BrenlowCore";
inline constexpr const char* kServiceDisplayName = "Brenlow Core";
inline constexpr const char* kServiceDescription =
    "Brenlow VPN network tunnel core. Provides the TUN adapter and proxy engine for the Brenlow client. "
    "Stopping this service disables the VPN.";
inline constexpr unsigned short kServiceApiPort = 53490;

// --install-service / --uninstall-service.
Status install_service();
Status uninstall_service();
// The service command line for an executable path: the quoted path, a space, --service.
std::string service_command_line(const std::string& exe_path);

// The service side.
void service_main(std::vector<std::string> args);
Status run_service();
std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t event_type, void* event_data,
                                      const std::shared_ptr<StopChannel::Sender>& stop);
boost::asio::awaitable<Status> serve_service_api(platform::ServiceStatusHandle status,
                                                 std::shared_ptr<StopChannel::Receiver> stop);
boost::asio::awaitable<void> service_http_task(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
                                               std::shared_ptr<const HttpRouter> router, RequestGuard guard = {});
void stop_wait_task(std::shared_ptr<StopChannel::Receiver> stop);

// Runs --service: hands the process to the service dispatcher. Gives the process exit status.
int run_service_dispatcher();

}  // namespace tessel
