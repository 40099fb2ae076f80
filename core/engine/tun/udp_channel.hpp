#pragma once
// The UDP channel: the UDP datagrams the pump takes from the adapter (whole IPv4/UDP packets,
// owned by the receiver) on their way to the UDP forwarder task. The pump's send never waits.

#include <cstddef>

#include "engine/tun/writer_channel.hpp"
#include "runtime/bounded_channel.hpp"

namespace tessel::engine::tun {

using UdpChannel = runtime::BoundedChannel<Packet>;
using UdpSender = UdpChannel::Sender;
using UdpReceiver = UdpChannel::Receiver;

inline constexpr std::size_t kUdpChannelCapacity = 1024;

inline std::pair<UdpSender, UdpReceiver> make_udp_channel(std::size_t capacity = kUdpChannelCapacity) {
    return UdpChannel::make(capacity);
}

}  // namespace tessel::engine::tun
