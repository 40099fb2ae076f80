#pragma once
// Carries bytes between a client's carrier and the target connection, both directions at once,
// until both have ended. An end on one side is passed on to the other (FIN, close_notify, close
// frame) rather than tearing the connection down, so replies after a half-close still arrive.

#include <boost/asio/awaitable.hpp>

#include "ovra2_node/carrier.hpp"
#include "ovra2_node/stats.hpp"

namespace ovra2_node {

asio::awaitable<void> relay(Carrier& carrier, tcp::socket& target, StreamCounters& counters);

// Buffer of each direction: large reads keep the per-chunk cost low under bulk traffic.
inline constexpr std::size_t relay_buffer_size = 128 * 1024;

}  // namespace ovra2_node
