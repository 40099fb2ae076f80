#include "tessel/udp/direct_socket.hpp"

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
    if (const std::uint32_t index = engine::DIRECT_IFINDEX.load(); index != 0) {
        if (auto bound = platform::bind_to_interface(s.native_handle(), index); !bound) return fail(bound.error());
    }
    s.bind(udp::endpoint(udp::v4(), 0), ec);
    if (ec) return fail(IoError::from_error_code(ec));
    return s;
}

// GCC 12 reports asio's sized frame delete as mismatched with its frame new in coroutines;
// both are asio's own pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

boost::asio::awaitable<boost::system::error_code> send_datagram(boost::asio::ip::udp::socket& socket,
                                                                boost::asio::const_buffer datagram) {
    boost::system::error_code ec;
    socket.send(datagram, 0, ec);
    if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) co_return ec;
    auto [async_ec, sent] =
        co_await socket.async_send(datagram, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return async_ec;
}

#pragma GCC diagnostic pop

}  // namespace tessel::udp
