#pragma once
// The dial function the TUN engine calls for every connection it carries through the tunnel,
// and what a dial gives back.

#include <cstddef>
#include <functional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/target.hpp"
#include "runtime/io_error.hpp"
#include "tessel/dial/dial_trait.hpp"
#include "tessel/relay/http_request.hpp"

namespace tessel::tun {

// A tunnel stream, or a bare TCP connection to the remote (relayed by the socket itself).
using TunStream = std::variant<DialStream, boost::asio::ip::tcp::socket>;

struct TunDialed {
    TunStream stream;
    // How many of the initial bytes, counted from their start, the dial already delivered; the
    // caller writes only the rest.
    std::size_t consumed = 0;
};

// Called with the connection's target and the client bytes read so far. No time limit of its
// own; the caller bounds it and may drop the call at any suspension point.
using TunDialFn = std::function<boost::asio::awaitable<Result<TunDialed>>(net::Target target, Bytes initial)>;

}  // namespace tessel::tun
