#pragma once
// The native datagram channel: one UDP socket that takes sealed client datagrams, keeps one
// session per (client address, session id) with its own outbound socket, and seals every reply
// back to the client. Sessions end after a quiet spell.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "ovra2_node/io_pool.hpp"
#include "ovra2_node/session.hpp"

namespace ovra2_node {

// Binds the channel's socket on a single-threaded worker's executor.
Result<boost::asio::ip::udp::socket> bind_datagram_socket(boost::asio::any_io_executor worker,
                                                          const HostPort& at);
// Serves the channel on its socket's worker until the worker stops; each session's outbound
// side runs on a worker of `pool` (the channel's own without one).
Status start_datagram_channel(boost::asio::ip::udp::socket socket, std::shared_ptr<NodeShared> node,
                              DatagramCounters& counters, IoPool* pool = nullptr);

}  // namespace ovra2_node
