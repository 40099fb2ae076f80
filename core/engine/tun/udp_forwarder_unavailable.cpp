/*
 * Awaits one packet at a time and lets it go out of scope once counted, until recv() yields none.
 */
#include "engine/tun/udp_forwarder_unavailable.hpp"

namespace tessel::engine::tun {

boost::asio::awaitable<void> udp_forwarder_unavailable_loop(UdpReceiver packets, TunCounters& counters) {
    for (;;) {
        auto packet = co_await packets.recv();
        if (!packet) co_return;
        counters.record_pump_drop("udp_forwarder_unavailable");
    }
}

}  // namespace tessel::engine::tun
