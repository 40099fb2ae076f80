/*
 * Maps a destination port and the geoip state to a gate value; the one-argument form looks up the
 * current state and passes it on.
 */
#include "engine/tun/sniff_gate.hpp"

#include "engine/routing_profile.hpp"

namespace tessel::engine::tun {

SniffGate sniff_port_gate(std::uint16_t port, bool geoip_loaded) {
    // Tested first, so port 22 without geoip data gives NoGeoip, not OtherPort.
    if (!geoip_loaded) return SniffGate::NoGeoip;
    switch (port) {
        case 80:
        case 443:
        case 8080:
        case 8081:
        case 8443:
        case 8880:
            return SniffGate::Allowed;
        default:
            return SniffGate::OtherPort;
    }
}

SniffGate sniff_port_gate(std::uint16_t port) {
    return sniff_port_gate(port, engine::geoip_loaded());
}

}  // namespace tessel::engine::tun
