#pragma once
// The proxy lanes of one UDP flow, each running the flow from its first queued payload to its
// end.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "net/target.hpp"
#include "tessel/udp/flow.hpp"

namespace tessel::udp {

// ovra2 native datagrams: one socket per flow, connected to the node's UDP address. Returns
// the set-up error; errors after the set-up are logged and end the flow without one.
boost::asio::awaitable<std::optional<IoError>> ovra2_native_flow(FlowReceiver flow, WriterSender writer,
                                                                 net::Target target,
                                                                 UdpLane::Ovra2Native lane, FlowKey key);

}  // namespace tessel::udp
