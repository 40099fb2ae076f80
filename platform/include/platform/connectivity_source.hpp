#pragma once
// Whether the machine has a network to reach the internet through: on Windows the network list
// manager's answer; on Linux an IPv4 or IPv6 default route in the routing tables.

#include <filesystem>
#include <memory>

namespace platform {

enum class Connectivity { None, Connected };

class ConnectivitySource {
  public:
    virtual ~ConnectivitySource() = default;
    virtual Connectivity current() = 0;
};

// `proc_net` is the folder holding "route" and "ipv6_route" (normally /proc/net).
std::unique_ptr<ConnectivitySource> system_connectivity_source(std::filesystem::path proc_net = "/proc/net");

}  // namespace platform
