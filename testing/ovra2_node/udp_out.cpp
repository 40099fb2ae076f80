/*
 * Opens the UDP socket of a flow, finds the endpoint for a host and port, and sends payloads to
 * it. open() settles once whether the socket is dual-stack or IPv4, and destination() uses that to
 * pick and convert addresses. send() asks destination() for each packet, so literals and
 * remembered names must come back without a lookup.
 */
#include "ovra2_node/udp_out.hpp"
#include "ovra2_node/internal.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ovra2_node {

namespace {

using tessel::ErrorKind;
using tessel::fail;

}  // namespace

Result<UdpOut> UdpOut::open(asio::any_io_executor ex) {
    boost::system::error_code ec;
    udp::socket s(ex);
    s.open(udp::v6(), ec);
    // Non-blocking mode makes the direct send_to in send() report would_block instead of holding
    // up the thread.
    if (!ec) s.non_blocking(true, ec);
    if (!ec) {
        s.set_option(asio::ip::v6_only(false), ec);
        if (!ec) s.bind(udp::endpoint(udp::v6(), 0), ec);
        if (!ec) return UdpOut(std::move(s), true);
        // A socket that is open cannot be opened again, so the IPv6 one is closed before the IPv4
        // attempt.
        s.close(ec);
    }
    s.open(udp::v4(), ec);
    if (!ec) s.non_blocking(true, ec);
    if (!ec) s.bind(udp::endpoint(udp::v4(), 0), ec);
    if (ec) return fail(tessel::IoError::from_error_code(ec));
    return UdpOut(std::move(s), false);
}

asio::awaitable<Result<udp::endpoint>> UdpOut::destination(const std::string& host_text, std::uint16_t port) {
    // A bracketed literal such as [2001:db8::1] is not accepted by make_address, so the brackets
    // come off first.
    std::string_view trimmed = host_text;
    while (trimmed.starts_with('['))
        trimmed.remove_prefix(1);
    while (trimmed.ends_with(']'))
        trimmed.remove_suffix(1);
    std::string host(trimmed);
    boost::system::error_code ec;
    udp::endpoint ep;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
        ep = udp::endpoint(literal, port);
    } else if (auto it = names_.find(host); it != names_.end() && it->second.port() == port) {
        // Each name keeps one endpoint, and a hit needs the same port. Asking for dns.test on 53
        // and then on 5353 resolves twice, and the second result replaces the first.
        ep = it->second;
    } else {
        udp::resolver resolver(socket_.get_executor());
        std::string service = std::to_string(port);
        auto [rec, results] = co_await resolver.async_resolve(host, service, use_tuple);
        if (rec) co_return fail(ErrorKind::NotFound, fmt::format("resolve {}: {}", host, rec.message()));
        bool found = false;
        for (const auto& r : results) {
            if (!v6_ && !r.endpoint().address().is_v4()) continue;
            ep = r.endpoint();
            found = true;
            break;
        }
        if (!found) co_return fail(ErrorKind::NotFound, fmt::format("no usable address for {}", host));
        names_[host] = ep;
    }
    if (v6_ && ep.address().is_v4())
        ep = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4()), ep.port());
    // Just an IPv6 literal gets here, as the lookup above skips IPv6 results on an IPv4 socket.
    if (!v6_ && ep.address().is_v6()) co_return fail(ErrorKind::Unsupported, "no IPv6 on this system");
    co_return ep;
}

asio::awaitable<Status> UdpOut::send(const std::string& host, std::uint16_t port, ByteView payload) {
    auto ep = co_await destination(host, port);
    if (!ep) co_return fail(ep.error());
    // At once when the socket has room, which is nearly always: no trip through the scheduler.
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(payload.data(), payload.size()), *ep, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        // The payload is a view, so its bytes must stay in place until this wait is over.
        auto [aec, n] =
            co_await socket_.async_send_to(asio::buffer(payload.data(), payload.size()), *ep, use_tuple);
        ec = aec;
    }
    if (ec) co_return fail(tessel::IoError::from_error_code(ec));
    co_return Status{};
}

}  // namespace ovra2_node
