#pragma once
// The system's network configuration: interfaces and the IPv4 forward table.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "runtime/io_error.hpp"

namespace platform {

// One row of the IPv4 forward table; a route with several next hops gives one row per hop.
struct Ipv4Route {
    boost::asio::ip::address_v4 destination;
    std::uint8_t prefix_len = 0;
    // The IPv4 next hop; empty for an on-link route or a next hop of another family.
    std::optional<boost::asio::ip::address_v4> gateway;
    std::uint32_t ifindex = 0;
    std::uint32_t metric = 0;
};

// The IPv4 default route (0.0.0.0/0 with an IPv4 next hop) with the lowest metric; the first
// in table order when metrics are equal.
std::optional<Ipv4Route> lowest_metric_default_route(std::span<const Ipv4Route> routes);

// One connection to the kernel for network configuration; safe to share between threads.
class NetConfig {
  public:
    // Opens the connection to the kernel. It belongs to the network namespace of the calling
    // thread, whichever thread uses it later.
    static tessel::Result<NetConfig> open();
    NetConfig(NetConfig&&) noexcept;
    NetConfig& operator=(NetConfig&&) noexcept;
    ~NetConfig();

    // The unicast routes of the main table, in the kernel's order.
    tessel::Result<std::vector<Ipv4Route>> ipv4_routes();
    // lowest_metric_default_route over the current table; empty when there is none.
    tessel::Result<std::optional<Ipv4Route>> ipv4_default_route();

    tessel::Result<std::uint32_t> interface_index(std::string_view name);
    tessel::Result<std::string> interface_name(std::uint32_t index);

    // Windows result codes, kept so callers report what the Windows calls would: 5010 means the
    // object already exists (success for adds), 1168 that it was not found.
    static constexpr std::uint32_t kObjectAlreadyExists = 5010;
    static constexpr std::uint32_t kNotFound = 1168;

    // Adds a unicast IPv4 address with its on-link prefix to the interface; 0 or a Windows-style
    // code (5010 when the address is already there, else the errno value).
    std::uint32_t add_ipv4_address(std::uint32_t ifindex, boost::asio::ip::address_v4 address,
                                   std::uint8_t prefix_len);
    tessel::Result<std::uint32_t> interface_mtu(std::uint32_t ifindex);
    tessel::Status set_interface_mtu(std::uint32_t ifindex, std::uint32_t mtu);

    // Adds one route; 0, 5010 when the same destination/prefix already exists on that
    // interface with that next hop, else the errno value. An empty or 0.0.0.0 gateway is on-link.
    std::uint32_t add_ipv4_route(const Ipv4Route& route);
    // Deletes exactly this row (destination, prefix, interface, next hop, metric); 0, 1168 when
    // it is not there, else the errno value.
    std::uint32_t delete_ipv4_route(const Ipv4Route& route);
    // Whether a row with this destination, prefix, interface and next hop is in the table.
    tessel::Result<bool> ipv4_route_exists(const Ipv4Route& route);

  private:
    struct Impl;
    explicit NetConfig(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
