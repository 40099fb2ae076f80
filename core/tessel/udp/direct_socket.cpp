/*
 * Opens IPv4 datagram sockets for traffic that leaves outside the tunnel, sorts the errors they
 * report and sends on them. A flow first gets its socket from bind_direct_udp_socket; once that
 * one is connected, bind_port_sharer can open a second socket on the same port. Both come back
 * non-blocking, which send_datagram relies on.
 */
#include "tessel/udp/direct_socket.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/direct.hpp"
#include "platform/protect_socket.hpp"

namespace tessel::udp {

Result<boost::asio::ip::udp::socket> bind_direct_udp_socket(const boost::asio::any_io_executor& ex) {
    using boost::asio::ip::udp;
    boost::system::error_code ec;
    udp::socket s(ex);
    s.open(udp::v4(), ec);
    if (!ec) s.non_blocking(true, ec);
    if (ec) return fail(IoError::from_error_code(ec));
    // The index is loaded anew for each socket, so a change reaches sockets opened later and not
    // those already open. The tie comes before the bind, so with a known index the socket never
    // holds a port while untied.
    if (const std::uint32_t index = engine::DIRECT_IFINDEX.load(); index != 0) {
        if (auto bound = platform::bind_to_interface(s.native_handle(), index); !bound)
            return fail(bound.error());
    }
    s.bind(udp::endpoint(udp::v4(), 0), ec);
    if (ec) return fail(IoError::from_error_code(ec));
    return s;
}

bool is_icmp_error(const boost::system::error_code& ec) {
    // The cases below are errno values and mean nothing in another category, such as the one of
    // Asio's end-of-file error.
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case ECONNREFUSED:
        case ECONNRESET:  // how some systems report a port unreachable
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EHOSTDOWN:
        case ENONET:
        case EMSGSIZE:
        case ENOPROTOOPT:
        case EOPNOTSUPP:
        case EPROTO:
            return true;
        default:
            return false;
    }
}

Result<boost::asio::ip::udp::socket> bind_port_sharer(const boost::asio::any_io_executor& ex,
                                                      boost::asio::ip::udp::socket& flow) {
    using boost::asio::ip::udp;
    boost::system::error_code ec;
    const udp::endpoint at = flow.local_endpoint(ec);
    if (ec) return fail(IoError::from_error_code(ec));
    // Set on the flow's socket only now that it has its port, so that no other socket of this
    // process was ever offered that port to share. The system hands a datagram to the socket
    // connected to its sender before any other on the port.
    const int one = 1;
    if (::setsockopt(flow.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
        return fail(IoError::from_errno(errno));
    udp::socket s(ex);
    s.open(udp::v4(), ec);
    if (!ec) s.non_blocking(true, ec);
    if (ec) return fail(IoError::from_error_code(ec));
    // The system shares a port only among sockets that all carry this option, so it is needed here
    // too, and before the bind.
    if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
        return fail(IoError::from_errno(errno));
    if (const std::uint32_t index = engine::DIRECT_IFINDEX.load(); index != 0) {
        if (auto bound = platform::bind_to_interface(s.native_handle(), index); !bound)
            return fail(bound.error());
    }
    // Only the port is taken from the flow's endpoint; the address stays the wildcard, whatever
    // local address connecting gave the flow.
    s.bind(udp::endpoint(udp::v4(), at.port()), ec);
    if (ec) return fail(IoError::from_error_code(ec));
    return s;
}

boost::asio::awaitable<boost::system::error_code> send_datagram(boost::asio::ip::udp::socket& socket,
                                                                boost::asio::const_buffer datagram) {
    boost::system::error_code ec;
    socket.send(datagram, 0, ec);
    // Success ends here as well, with ec clear, so only a socket without room goes on to the
    // asynchronous send.
    if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) co_return ec;
    auto [async_ec, sent] =
        co_await socket.async_send(datagram, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return async_ec;
}

}  // namespace tessel::udp
