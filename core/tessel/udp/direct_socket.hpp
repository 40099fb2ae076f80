#pragma once
// The datagram socket of a flow that leaves outside the tunnel: the direct UDP flows and the
// ovra2 native lane each own one per flow.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>

#include "runtime/io_error.hpp"

namespace tessel::udp {

// An IPv4 UDP socket on `ex`, bound to 0.0.0.0 with a port the system picks, and tied to the
// physical interface (DIRECT_IFINDEX) when its index is known; with index 0 it is not tied to
// any interface.
Result<boost::asio::ip::udp::socket> bind_direct_udp_socket(const boost::asio::any_io_executor& ex);

// Sends one datagram on a socket of bind_direct_udp_socket (non-blocking): at once when the
// socket has room, which is nearly always, else once it has. A send that completes at once
// costs no round trip through the scheduler.
boost::asio::awaitable<boost::system::error_code> send_datagram(boost::asio::ip::udp::socket& socket,
                                                                boost::asio::const_buffer datagram);

}  // namespace tessel::udp
