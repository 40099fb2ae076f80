#pragma once
// What one UDP flow of TUN mode shares with the forwarder that started it: the channel of its
// outbound payloads, the notice it sends when it ends, and the outcome of a proxy flow.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/tun/nat_table.hpp"
#include "engine/tun/writer_channel.hpp"
#include "net/target.hpp"
#include "runtime/bounded_channel.hpp"
#include "runtime/io_error.hpp"
#include "tessel/dial/udp_lane.hpp"

namespace tessel::udp {

using engine::tun::FlowKey;
using engine::tun::WriterSender;

// One item: the payload of one datagram the application sent, in order.
using Payload = std::vector<std::uint8_t>;
using FlowChannel = runtime::BoundedChannel<Payload>;
using FlowSender = FlowChannel::Sender;
using FlowReceiver = FlowChannel::Receiver;
inline constexpr std::size_t kFlowChannelCapacity = 2048;

// Sent by a flow task when its flow is over. `flow_id` is the forwarder's own number of the
// flow, so a late notice never removes a newer flow of the same key.
struct FlowEnded {
    std::optional<std::uint64_t> proxy_generation;  // absent for a direct flow
    std::optional<std::string> failure;
    FlowKey key;
    bool failed = false;
    std::uint64_t flow_id = 0;
};
using FlowEndedChannel = runtime::BoundedChannel<FlowEnded>;
inline constexpr std::size_t kFlowEndedCapacity = 1280;

struct ProxyFlowOutcome {
    std::optional<std::string> failure;  // display text of an establishment failure
    std::optional<IoError> end_error;    // what ended the flow; none when it ended normally
    bool failed = false;
};

// Runs the proxy side of one flow on the lane it was created with, from its first queued
// payload to its end. Replies go to `writer` as whole IPv4/UDP packets from the key's
// destination to its source.
boost::asio::awaitable<ProxyFlowOutcome> establish_udp_flow(FlowReceiver flow, WriterSender writer,
                                                            net::Target target, UdpLane lane, FlowKey key);

}  // namespace tessel::udp
