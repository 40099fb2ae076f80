#pragma once
// The node's end of a carrier: the byte stream one client connection runs over, as plain TCP,
// TLS, or binary WebSocket messages over TLS. One connection's operations all run on its
// worker's thread; at most one read and one write are outstanding at a time.

#include <cstddef>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "ovra2_node/wire.hpp"
#include "support/peer_tls.hpp"

namespace ovra2_node {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = testing_support::PeerTls;
using WsStream = boost::beast::websocket::stream<TlsStream>;

class Carrier {
  public:
    virtual ~Carrier() = default;

    // Gives 0 at the end of the stream (FIN, close_notify, a close frame).
    virtual asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
    virtual asio::awaitable<Status> write_all(ByteView data) = 0;

    // Whether end_send may run while a read is pending. TLS may not: close_notify and a read
    // both drive the one TLS engine, so its reads are interrupted first.
    virtual bool ends_beside_read() const = 0;
    // Ends the node's direction: FIN, close_notify or a close frame.
    virtual asio::awaitable<void> end_send() = 0;
    // Makes a pending read finish at once with an error.
    virtual void interrupt_read() = 0;
    virtual void close() = 0;
};

std::unique_ptr<Carrier> make_plain_carrier(tcp::socket socket);
std::unique_ptr<Carrier> make_tls_carrier(std::unique_ptr<TlsStream> stream);
// The stream has completed its upgrade.
std::unique_ptr<Carrier> make_ws_carrier(std::unique_ptr<WsStream> stream);

}  // namespace ovra2_node
