#pragma once
// Whether the TUN TCP handler may read a connection's first bytes for a name, by destination
// port and by whether the routing has geoip data to use the name with.

#include <cstdint>

namespace tessel::engine::tun {

enum class SniffGate : std::uint8_t {
    Allowed = 0,   // a geoip set is loaded and the port is a web port
    NoGeoip = 1,   // counted as sniffSkipGeoip
    OtherPort = 2  // counted as sniffSkipPort
};

// Web ports: 80, 443, 8080, 8081, 8443, 8880.
SniffGate sniff_port_gate(std::uint16_t port, bool geoip_loaded);
// With the process's routing state (read under its lock).
SniffGate sniff_port_gate(std::uint16_t port);

}  // namespace tessel::engine::tun
