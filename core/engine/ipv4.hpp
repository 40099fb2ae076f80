#pragma once
// IPv4 addresses as the engine passes them around.

#include <boost/asio/ip/address_v4.hpp>

namespace tessel::engine {

using Ipv4 = boost::asio::ip::address_v4;

}  // namespace tessel::engine
