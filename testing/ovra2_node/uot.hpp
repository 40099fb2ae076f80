#pragma once
// UDP over a carrier stream: reads the request and the client's packets, sends each payload as a
// datagram from one UDP socket of the connection, and writes every datagram that comes back as
// a packet carrying its source address. Ends when the client's stream ends or fails. The UDP
// switches of the options act here: echo, the drop of every Nth packet, the close after N.

#include <boost/asio/awaitable.hpp>

#include "ovra2_node/carrier.hpp"
#include "ovra2_node/options.hpp"
#include "ovra2_node/stats.hpp"

namespace ovra2_node {

// `input` holds the bytes already read after the target hello.
asio::awaitable<void> run_uot(Carrier& carrier, Bytes input, StreamCounters& counters,
                              const NodeOptions& options);

}  // namespace ovra2_node
