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

// Whether a socket error reports an ICMP message about an earlier datagram (port or host
// unreachable, fragmentation needed, ...). A connected socket hands such a report to its next
// call; it says nothing about the datagrams still to come.
bool is_icmp_error(const boost::system::error_code& ec);

// A socket on the port of `flow` (bound by bind_direct_udp_socket, connected already) that
// takes what `flow`, being connected, never sees: datagrams from other sources. Fails when the
// system will not share the port.
Result<boost::asio::ip::udp::socket> bind_port_sharer(const boost::asio::any_io_executor& ex,
                                                      boost::asio::ip::udp::socket& flow);

// Sends one datagram on a socket of bind_direct_udp_socket (non-blocking): at once when the
// socket has room, which is nearly always, else once it has. A send that completes at once
// costs no round trip through the scheduler.
boost::asio::awaitable<boost::system::error_code> send_datagram(boost::asio::ip::udp::socket& socket,
                                                                boost::asio::const_buffer datagram);

}  // namespace tessel::udp
