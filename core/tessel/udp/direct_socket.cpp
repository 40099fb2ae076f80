#include "tessel/udp/direct_socket.hpp"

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

}  // namespace tessel::udp
