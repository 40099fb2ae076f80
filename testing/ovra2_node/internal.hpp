#pragma once
// Helpers shared by the node's source files.

#include <cstddef>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ovra2_node {

// Completion token that hands back the error code instead of throwing it.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Room for the largest UDP datagram.
inline constexpr std::size_t kMaxDatagram = 65535;

}  // namespace ovra2_node
