/*
 * Implements the TunSystem interface by forwarding each call unchanged to the platform layer, so
 * results and error codes reach the caller as the platform gave them. Opening yields a ready
 * object or the platform's error, and installing builds on opening to make that object the
 * process-wide one.
 */
#include "engine/tun/tun_system.hpp"

namespace tessel::engine::tun {

namespace {

class PlatformTunSystem final : public TunSystem {
  public:
    // Takes over an already opened NetConfig, so an instance exists only after open() has
    // succeeded.
    explicit PlatformTunSystem(platform::NetConfig net) : net_(std::move(net)) {}

    Result<std::vector<platform::Ipv4Route>> ipv4_routes() override { return net_.ipv4_routes(); }
    Result<bool> ipv4_route_exists(const platform::Ipv4Route& route) override {
        return net_.ipv4_route_exists(route);
    }
    std::uint32_t add_ipv4_route(const platform::Ipv4Route& route) override {
        return net_.add_ipv4_route(route);
    }
    std::uint32_t delete_ipv4_route(const platform::Ipv4Route& route) override {
        return net_.delete_ipv4_route(route);
    }
    std::uint32_t add_ipv4_address(std::uint32_t ifindex, boost::asio::ip::address_v4 address,
                                   std::uint8_t prefix_len) override {
        return net_.add_ipv4_address(ifindex, address, prefix_len);
    }
    Result<std::uint32_t> interface_mtu(std::uint32_t ifindex) override {
        return net_.interface_mtu(ifindex);
    }
    Status set_interface_mtu(std::uint32_t ifindex, std::uint32_t mtu) override {
        return net_.set_interface_mtu(ifindex, mtu);
    }
    Result<std::uint32_t> interface_index(std::string_view name) override {
        return net_.interface_index(name);
    }
    Result<platform::CommandOutput> run_system_command(const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       std::chrono::milliseconds limit) override {
        // Goes to the platform's free function and not through net_, as does the DNS restore
        // below; neither uses state of this object.
        return platform::run_system_command(program, args, limit);
    }
    Status restore_adapter_dns(const std::string& adapter_name) override {
        return platform::restore_adapter_dns(adapter_name);
    }

  private:
    platform::NetConfig net_;
};

}  // namespace

Result<std::shared_ptr<TunSystem>> open_platform_tun_system() {
    auto net = platform::NetConfig::open();
    // The error is moved on to the caller before any object is made.
    if (!net) return fail(std::move(net.error()));
    return std::make_shared<PlatformTunSystem>(std::move(*net));
}

Status install_platform_tun_system() {
    auto system = open_platform_tun_system();
    // Returning here leaves whatever system was installed before in place, because
    // install_tun_system() is reached only with a working one.
    if (!system) return fail(std::move(system.error()));
    install_tun_system(std::move(*system));
    return {};
}

}  // namespace tessel::engine::tun
