#pragma once
// What takes the UDP channel's packets while TUN mode has no UDP forwarder: each packet is
// dropped and counted ("udp_forwarder_unavailable"), so the pump's channel never fills with
// packets nobody will read. The engine start spawns it where the UDP forwarder task will go,
// which replaces it.

#include <boost/asio/awaitable.hpp>

#include "engine/tun/tun_counters.hpp"
#include "engine/tun/udp_channel.hpp"

namespace tessel::engine::tun {

// Returns when the channel closes (the pump, its last sender, has ended). `counters` must
// outlive the task.
boost::asio::awaitable<void> udp_forwarder_unavailable_loop(UdpReceiver packets, TunCounters& counters);

}  // namespace tessel::engine::tun
