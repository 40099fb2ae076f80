/*
 * Relays packets between a client's carrier stream and one UDP socket. run_uot races two loops:
 * client_packets parses the stream and sends datagrams, while replies receives datagrams and
 * frames them for the client. With a socket, one loop alone reads the carrier and the other alone
 * writes it. In echo mode there is no socket, and client_packets writes the answers itself.
 */
#include "ovra2_node/uot.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ovra2_node/internal.hpp"
#include "ovra2_node/udp_out.hpp"
#include "ovra2_node/uot_wire.hpp"
#include "runtime/race.hpp"

namespace ovra2_node {

namespace {

// Echo replies name the address the client sent to; a name (not an address) reads as 0.0.0.0.
asio::ip::address echo_source(const std::string& host) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(host, ec);
    return ec ? asio::ip::address(asio::ip::address_v4::any()) : a;
}

// A null out selects echo mode. buf starts with bytes already read and may hold the request,
// several packets or a part of one. The reference parameters must outlive the coroutine.
asio::awaitable<void> client_packets(Carrier& carrier, Bytes buf, UdpOut* out, StreamCounters& counters,
                                     const NodeOptions& options) {
    std::size_t pos = 0;
    bool have_request = false;
    std::uint32_t handled = 0;
    EveryNth drops(options.udp_drop_every);
    Bytes echo;
    for (;;) {
        // Handles every complete message in the buffer before reading again, since one read can
        // bring several; an incomplete one leaves this loop to fetch more.
        for (;;) {
            ByteView avail = ByteView(buf).subspan(pos);
            std::size_t used = 0;
            if (!have_request) {
                auto request = parse_uot_request(avail, used);
                // After a malformed message there is no known boundary to resume from, so the
                // connection ends.
                if (!request) co_return;
                if (!*request) break;
                have_request = true;
                pos += used;
                continue;
            }
            auto packet = parse_uot_packet(avail, used);
            if (!packet) co_return;
            if (!*packet) break;
            // The payload is a view into buf. That is why pos moves on here while the erase waits
            // until the inner loop is done.
            const UotPacket& p = **packet;
            pos += used;
            bump(counters.uot_packets_up);
            bump(counters.uot_bytes_up, p.payload.size());
            bump(counters.bytes_up, p.payload.size());
            // A dropped packet has already been counted as received, and it also counts towards
            // uot_close_after.
            if (drops.next()) {
                bump(counters.uot_dropped);
            } else if (!out) {
                echo.clear();
                append_uot_packet(echo, echo_source(p.address.host), p.address.port, p.payload);
                if (!co_await carrier.write_all(echo)) co_return;
                bump(counters.uot_packets_down);
                bump(counters.uot_bytes_down, p.payload.size());
                bump(counters.bytes_down, p.payload.size());
            } else {
                // A datagram that cannot be sent is lost, as UDP would lose it.
                co_await out->send(p.address.host, p.address.port, p.payload);
            }
            // The check follows the handling: with a value of 2, the second packet is still sent,
            // echoed or dropped before the return.
            if (options.uot_close_after != 0 && ++handled >= options.uot_close_after) co_return;
        }
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
        pos = 0;
        auto old = buf.size();
        buf.resize(old + kMaxDatagram + 64);
        // The span is taken after the resize, which may move the storage. The second resize cuts
        // buf back to the bytes really read, or to the old size on error.
        std::span<std::uint8_t> tail = std::span(buf).subspan(old);
        auto got = co_await carrier.read_some(tail);
        buf.resize(old + (got ? *got : 0));
        if (!got || *got == 0) co_return;
    }
}

asio::awaitable<void> replies(Carrier& carrier, UdpOut& out, StreamCounters& counters) {
    std::vector<std::uint8_t> buf(kMaxDatagram);
    Bytes packet;
    udp::endpoint from;
    for (;;) {
        auto [ec, n] = co_await out.socket().async_receive_from(asio::buffer(buf), from, use_tuple);
        // A port-unreachable answer to an earlier send can surface here; one dead destination must
        // not end the flow for the others.
        if (ec == asio::error::connection_refused) continue;
        if (ec) co_return;
        packet.clear();
        append_uot_packet(packet, from.address(), from.port(), ByteView(buf.data(), n));
        auto w = co_await carrier.write_all(packet);
        if (!w) co_return;
        bump(counters.bytes_down, n);
        bump(counters.uot_packets_down);
        bump(counters.uot_bytes_down, n);
    }
}

}  // namespace

asio::awaitable<void> run_uot(Carrier& carrier, Bytes input, StreamCounters& counters,
                              const NodeOptions& options) {
    if (options.udp_echo) {
        co_await client_packets(carrier, std::move(input), nullptr, counters, options);
        co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    auto out = UdpOut::open(ex);
    if (!out) co_return;
    // Both coroutines refer to out in this frame, so they have to be awaited before the function
    // returns.
    auto up = client_packets(carrier, std::move(input), &*out, counters, options);
    auto down = replies(carrier, *out, counters);
    auto either = tessel::runtime::first_of(std::move(up), std::move(down));
    co_await std::move(either);
}

}  // namespace ovra2_node
