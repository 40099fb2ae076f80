#pragma once
// The WebSocket layer's teardown over a TLS stream, as Beast does it over Asio's stream: the
// close notification exchange, then the TCP connection's own teardown; the first failure wins.
// Both steps run on the stream's executor and the handler is then dispatched to its own, since
// a type-erased handler's executor cannot take the post that Beast's composed form makes.

#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace tessel::runtime {

template <class TlsStream>
void teardown_after_shutdown(boost::beast::role_type role, TlsStream& stream,
                             boost::asio::any_completion_handler<void(boost::system::error_code)> handler) {
    stream.async_shutdown(
        [role, &stream, handler = std::move(handler)](boost::system::error_code ec) mutable {
            boost::beast::websocket::async_teardown(
                role, stream.next_layer(),
                [ec, handler = std::move(handler)](boost::system::error_code torn) mutable {
                    const auto ex = boost::asio::get_associated_executor(handler);
                    boost::asio::dispatch(ex, [handler = std::move(handler), ec = ec ? ec : torn]() mutable {
                        std::move(handler)(ec);
                    });
                });
        });
}

}  // namespace tessel::runtime
