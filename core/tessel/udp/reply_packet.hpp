#pragma once
// Replies of the UDP flows on their way into the adapter: the IPv4/UDP packet that carries one
// datagram back to the application, and the hand-over to the writer channel, which waits at
// most a few milliseconds so that a slow adapter never stalls a flow.

#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "engine/ipv4.hpp"
#include "engine/tun/writer_channel.hpp"

namespace tessel::udp {

inline constexpr std::size_t kMaxReplyPayload = 65507;  // both length fields fit in 16 bits

// 28 + n bytes: IPv4 header without options (DF, TTL 64, header checksum), UDP header with
// checksum 0, payload. Callers pass at most kMaxReplyPayload bytes.
engine::tun::Packet build_udp_packet(engine::Ipv4 source, std::uint16_t source_port, engine::Ipv4 destination,
                                     std::uint16_t destination_port, std::span<const std::uint8_t> payload);

enum class ReplySend { Sent, Full, Closed };

// Offers the packet without waiting; while the channel is full it retries after a yield (8
// times), then every 1 ms, and gives up 6 ms after the first attempt. The packet is consumed
// in every case.
boost::asio::awaitable<ReplySend> send_reply_to_tun(engine::tun::Packet packet, engine::tun::WriterSender& writer);

}  // namespace tessel::udp
