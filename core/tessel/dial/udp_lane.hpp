#pragma once
// How the UDP of the current node is carried, decided each time a node becomes current: ovra2
// datagrams, UDP over an ovra2 stream pool, UDP over an AnyTLS pool, disabled, or none. The
// lane's pools are its own: TCP and UDP of one node never share a pool.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "ovra2/client_config.hpp"

namespace tessel {

namespace config {
struct Config;
}
namespace ovra2 {
struct Ovra2Pool;
}
namespace anytls {
class AnyTLSPool;
}
struct DialServices;

struct UdpLane {
    struct Ovra2Native {
        boost::asio::ip::udp::endpoint server;
        std::array<std::uint8_t, 32> key{};
        ovra2::ClientId client_id{};
        std::uint16_t node_id = 0;
    };
    struct Ovra2Uot {
        std::shared_ptr<ovra2::Ovra2Pool> pool;
    };
    struct AnyTlsUot {
        std::shared_ptr<anytls::AnyTLSPool> pool;
    };
    struct Disabled {
        std::string kind;  // "morph", "anytls" or "ovra_v2"
        std::string reason;
    };
    struct None {};

    // The alternatives' indexes are the lane kind codes 0 to 4.
    std::variant<Ovra2Native, Ovra2Uot, AnyTlsUot, Disabled, None> lane = None{};

    std::uint32_t code() const { return static_cast<std::uint32_t>(lane.index()); }
};

// Where a chosen lane goes: the lane slot (install_udp_lane in the process) and its
// speed-observation switch.
struct UdpLaneSink {
    std::function<void(UdpLane)> install;
    std::function<void(bool)> set_speed_observation;
};

// The decision before anything is built. The two stream lanes still need their pool.
struct UdpLanePlan {
    // A lane that needs nothing built, with the line that reports it (info, or a warning).
    struct Settled {
        UdpLane lane;
        std::string message;
        bool warning = false;
    };
    struct Ovra2Stream {};
    struct AnyTlsStream {};
    std::variant<Settled, Ovra2Stream, AnyTlsStream> plan;
};

// By `type`: morph disabled, anytls and ovra_v2 by `udp_lane_mode` ("raw", "stun", "native"
// after trimming and lower-casing choose datagrams), anything else no lane. `tag` only goes into
// the log texts.
UdpLanePlan plan_udp_lane(const config::Config& config, std::string_view resolved, std::string_view tag);

// Chooses the node's lane, builds what it needs, installs exactly one lane and logs why; a
// failure only chooses the disabled lane. Sets the speed-observation switch every time. The
// stream lane runs the domestic control-address collection (up to about 1.3 s).
boost::asio::awaitable<void> select_udp_lane(config::Config config, std::string resolved, std::string tag,
                                             DialServices& services);

}  // namespace tessel
