#pragma once
// What the TUN engine's network setup changes on the system, as one small interface: the IPv4
// forward table, the adapter's address and MTU, interface lookup, and the Windows commands
// (netsh) with the adapter DNS restore. The process installs the platform's implementation
// once at start-up; tests hand their own fake to every operation.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_runner.hpp"
#include "platform/net_config.hpp"
#include "runtime/io_error.hpp"

namespace tessel::engine::tun {

class TunSystem {
  public:
    virtual ~TunSystem() = default;

    virtual Result<std::vector<platform::Ipv4Route>> ipv4_routes() = 0;
    virtual Result<bool> ipv4_route_exists(const platform::Ipv4Route& route) = 0;
    // 0, platform::NetConfig::kObjectAlreadyExists, or another code.
    virtual std::uint32_t add_ipv4_route(const platform::Ipv4Route& route) = 0;
    // 0, platform::NetConfig::kNotFound, or another code.
    virtual std::uint32_t delete_ipv4_route(const platform::Ipv4Route& route) = 0;

    virtual std::uint32_t add_ipv4_address(std::uint32_t ifindex, boost::asio::ip::address_v4 address,
                                           std::uint8_t prefix_len) = 0;
    virtual Result<std::uint32_t> interface_mtu(std::uint32_t ifindex) = 0;
    virtual Status set_interface_mtu(std::uint32_t ifindex, std::uint32_t mtu) = 0;
    virtual Result<std::uint32_t> interface_index(std::string_view name) = 0;

    virtual Result<platform::CommandOutput> run_system_command(const std::string& program,
                                                               const std::vector<std::string>& args,
                                                               std::chrono::milliseconds limit) = 0;
    // Puts back the resolver setting the adapter's DNS server replaced; an error when what was
    // kept could not be put back (it stays kept for the next try).
    virtual Status restore_adapter_dns(const std::string& adapter_name) = 0;
};

// The platform's implementation over platform::NetConfig and platform::run_system_command.
Result<std::shared_ptr<TunSystem>> open_platform_tun_system();

// The process's system, installed once before any engine runs and kept for the process's life;
// empty until then, and the process-wide operations leave the system alone while it is.
void install_tun_system(std::shared_ptr<TunSystem> system);
std::shared_ptr<TunSystem> installed_tun_system();

// Opens the platform's system, installs it and wires the process-wide bypass table to it.
// The process entry calls it before the first engine start or recovery.
Status install_platform_tun_system();

}  // namespace tessel::engine::tun
