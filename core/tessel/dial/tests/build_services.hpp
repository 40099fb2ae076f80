#pragma once
// What a dialer-build test gives the build: a resolver that answers with the host itself, a
// bypass table that counts the routes it is asked for, and entry addresses of the resolved
// address alone. Nodes point at a loopback port where nothing listens, so warm connections
// and refills are refused.

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "tessel/dial/dial_services.hpp"

namespace tessel::build_testing {

inline boost::asio::awaitable<std::vector<std::string>> resolved_entry(std::string resolved, std::uint16_t port) {
    co_return std::vector<std::string>{resolved + ":" + std::to_string(port)};
}

inline config::Config node(std::string type, std::string mode) {
    config::Config c;
    c.type = std::move(type);
    c.mode = std::move(mode);
    c.server = "127.0.0.1";
    c.server_port = 9;
    c.password = "pw";
    c.ovra_v2_edge_psk = std::string(64, 'e');
    c.morph_static_pub = std::string(64, '1');
    return c;
}

struct BuildServices {
    std::atomic<int> bypass_applies{0}, collects{0};
    ServerResolver resolver{[](std::string host) -> std::optional<std::string> { return host; }, {}};
    engine::tun::DynamicBypassTable bypass{{[this](const std::vector<std::string>&) { ++bypass_applies; }, {}}};
    ovra2::EntryRaceState entry_race;
    ovra2::ProbeOpenLimiter probe_opens{ovra2::kProbeOpenPermits, ovra2::kProbeOpenStall};
    DialServices services{
        resolver,
        bypass,
        [this](std::string, std::uint16_t port, std::string resolved) {
            ++collects;
            return resolved_entry(std::move(resolved), port);
        },
        {},
        UdpLaneSink{[](UdpLane) {}, {}},
        entry_race,
        probe_opens,
    };
};

}  // namespace tessel::build_testing
