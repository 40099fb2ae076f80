/*
 * Judges connectivity from the kernel's route tables: a default route of either IP version on an
 * interface other than loopback counts as connected, without testing whether anything answers. The
 * object keeps only the folder, and current reads the files again on each call. A file that cannot
 * be opened yields no lines and so counts as having no default route.
 */
#include "platform/connectivity_source.hpp"

#include <fstream>
#include <sstream>
#include <string>

namespace platform {

namespace {

// route: "Iface Destination Gateway Flags ..." in hex; a default route has destination 00000000.
bool has_ipv4_default(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, dest, gateway, flags;
        if (!(fields >> iface >> dest >> gateway >> flags)) continue;
        if (iface != "lo" && dest == "00000000") return true;
    }
    return false;
}

// ipv6_route: destination (32 hex) prefix-length ... interface last; default is ::/0.
bool has_ipv6_default(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string dest, plen, last, f;
        if (!(fields >> dest >> plen)) continue;
        // Ends with the interface name in last, without counting the columns between.
        while (fields >> f)
            last = f;
        // The length is needed besides the address, since a longer prefix can also start with all
        // zeros. Both are compared as the hexadecimal text the kernel writes.
        if (dest == std::string(32, '0') && plen == "00" && last != "lo") return true;
    }
    return false;
}

class RouteConnectivity final : public ConnectivitySource {
  public:
    explicit RouteConnectivity(std::filesystem::path dir) : dir_(std::move(dir)) {}
    Connectivity current() override {
        if (has_ipv4_default(dir_ / "route") || has_ipv6_default(dir_ / "ipv6_route"))
            return Connectivity::Connected;
        return Connectivity::None;
    }

  private:
    std::filesystem::path dir_;
};

}  // namespace

std::unique_ptr<ConnectivitySource> system_connectivity_source(std::filesystem::path proc_net) {
    return std::make_unique<RouteConnectivity>(std::move(proc_net));
}

}  // namespace platform
