#pragma once
// The dial function the TUN engine calls for every connection it carries through the tunnel,
// and what a dial gives back.

#include <functional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runtime/io_error.hpp"
#include "tessel/dial/dial_trait.hpp"
#include "tessel/relay/http_request.hpp"

namespace tessel::tun {

// A tunnel stream, or a bare TCP connection to the remote (relayed by the socket itself).
using TunStream = std::variant<DialStream, boost::asio::ip::tcp::socket>;

struct TunDialed {
    TunStream stream;
    // The dial already delivered every initial byte; the caller must not write them again.
    bool initial_sent = false;
};

// Called with the target text (host, colon, port) and the client bytes read so far. No time
// limit of its own; the caller bounds it and may drop the call at any suspension point.
using TunDialFn = std::function<boost::asio::awaitable<Result<TunDialed>>(std::string target, Bytes initial)>;

}  // namespace tessel::tun
