/*
 * Builds the raw packet for one UDP reply and offers it to the writer channel under a short
 * deadline. The two steps share no state: a caller builds the packet first, then awaits the send
 * and learns from the result whether it went in.
 */
#include "tessel/udp/reply_packet.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/tun/ipv4_packet.hpp"
#include "engine/tun/packet_checksum.hpp"
#include "runtime/timeout.hpp"

namespace tessel::udp {

namespace tun = engine::tun;

tun::Packet build_udp_packet(engine::Ipv4 source, std::uint16_t source_port, engine::Ipv4 destination,
                             std::uint16_t destination_port, std::span<const std::uint8_t> payload) {
    const std::size_t n = payload.size();
    tun::Packet p(28 + n, 0);
    p[0] = 0x45;
    // A 5-byte payload gives a total length of 33 here and a UDP length of 13 below; a payload
    // above 65507 would wrap in the cast.
    tun::write_be16(&p[tun::kIpTotalLength], static_cast<std::uint16_t>(28 + n));
    tun::write_be16(&p[tun::kIpFragment], 0x4000);
    p[tun::kIpTtl] = 64;
    p[tun::kIpProtocol] = tun::kProtoUdp;
    tun::write_be32(&p[tun::kIpSource], source.to_uint());
    tun::write_be32(&p[tun::kIpDestination], destination.to_uint());
    tun::write_be16(&p[20], source_port);
    tun::write_be16(&p[22], destination_port);
    tun::write_be16(&p[24], static_cast<std::uint16_t>(8 + n));
    std::copy(payload.begin(), payload.end(), p.begin() + 28);
    // Comes after the header fields are written, because the checksum covers them.
    tun::set_ipv4_header_checksum(p, tun::kIpv4MinHeader);
    return p;
}

boost::asio::awaitable<ReplySend> send_reply_to_tun(tun::Packet packet, tun::WriterSender& writer) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::uint32_t attempts = 0;
    for (;;) {
        switch (writer.try_send(packet)) {
            case tun::WriterSender::TrySend::Sent: co_return ReplySend::Sent;
            case tun::WriterSender::TrySend::Closed: co_return ReplySend::Closed;
            case tun::WriterSender::TrySend::Full: break;
        }
        // Tested after an attempt has failed, so a packet is offered at least once.
        if (Clock::now() - start >= std::chrono::milliseconds(6)) co_return ReplySend::Full;
        if (attempts < UINT32_MAX) ++attempts;
        // Failures 1 to 8 yield to other work on the executor, and from the ninth on the coroutine
        // sleeps.
        if (attempts < 9)
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        else
            co_await runtime::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace tessel::udp
