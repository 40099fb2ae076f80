#pragma once
// A UDP flow routed Direct: it leaves through the physical interface, outside the tunnel. The
// flow task owns one socket, connected to where the flow goes, and sends every datagram of the
// flow there; its receive loop turns every datagram that comes back into an IPv4/UDP packet
// from the key's destination to its source and hands it to the TUN writer. Being connected,
// the socket only takes datagrams from that one address and port: whatever else reaches it is
// dropped by the system and never reaches the application.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "runtime/event.hpp"
#include "tessel/udp/forwarder.hpp"

namespace tessel::udp {

// Ends after 180 s without an outbound datagram, when its channel closes, a send fails or its
// receive side breaks; then stops its receive loop and sends its FlowEnded notice (never a
// failure).
boost::asio::awaitable<void> udp_direct_flow(DirectFlowStart start);

// Ends after 180 s without a reply, on a receive error or when the writer is gone. A datagram
// of length 0 is delivered as an empty one. An error that reports an ICMP message is counted
// and the loop goes on; any other error sets `broken`, which ends the flow.
boost::asio::awaitable<void> udp_direct_recv_loop(WriterSender writer,
                                                  std::shared_ptr<boost::asio::ip::udp::socket> socket,
                                                  FlowKey key, std::shared_ptr<runtime::Event> broken);

}  // namespace tessel::udp
