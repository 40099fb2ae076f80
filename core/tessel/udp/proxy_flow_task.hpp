#pragma once
// The task of one flow routed Proxy: runs the flow on the lane it was created with, then tells
// the forwarder how it ended, which is where a proxy flow's failures reach the tombstones and
// the node circuit.

#include <boost/asio/awaitable.hpp>

#include "tessel/udp/forwarder.hpp"

namespace tessel::udp {

boost::asio::awaitable<void> udp_proxy_flow_task(ProxyFlowStart start);

}  // namespace tessel::udp
