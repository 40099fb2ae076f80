#pragma once
// The send side of a flow that leaves on a socket of its own waits for the next datagram of
// the application; it must also wake when the flow's receive side broke, so that the flow ends
// instead of sending on with every reply lost.

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/event.hpp"
#include "tessel/udp/flow.hpp"

namespace tessel::udp {

enum class FlowWait { Datagram, Closed, Idle, Broken };

struct NextDatagram {
    FlowWait outcome = FlowWait::Closed;
    Payload payload;  // with Datagram
};

// The next queued datagram, waiting at most `idle`; a datagram already queued is taken without
// a wait. `broken` set ends the wait at once.
boost::asio::awaitable<NextDatagram> next_datagram(FlowReceiver& flow,
                                                   std::chrono::steady_clock::duration idle,
                                                   runtime::Event& broken);

}  // namespace tessel::udp
