#pragma once
// The byte stream one ovra2 connection runs over: a bare TCP connection, a TLS client stream, or
// a WebSocket over a TLS client stream whose binary messages carry the bytes. A CarrierStream
// owns its layers; it is moved (open -> pool -> dial -> relay), never shared, and dropping it
// closes the TCP connection without a TLS close notification or a WebSocket close frame.
//
// One read and one write may run at the same time, as long as both run on one strand; the
// stream has no lock of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>

#include "ovra2/client_config.hpp"
#include "runtime/io_error.hpp"
#include "runtime/tls_socket.hpp"

namespace tessel::ovra2 {

using TcpSocket = boost::asio::ip::tcp::socket;
using TlsStream = runtime::TlsSocket;
using WsStream = boost::beast::websocket::stream<TlsStream, true>;

// Incoming WebSocket limits and outgoing message size of the honey_pot_wss carrier.
inline constexpr std::size_t kWsMaxMessage = 131072;
inline constexpr std::size_t kWsMaxWriteMessage = 65536;
inline constexpr std::size_t kWsWriteBufferBytes = 4096;
// The most plaintext, and the most ciphertext, the carrier's TLS stream may hold unsent. Our TLS
// stream keeps no send buffer of its own: a write encrypts what it is given and completes once
// the records are in the socket, and the WebSocket layer hands it one write buffer at a time, so
// the write buffer is what bounds both.
inline constexpr std::size_t kWssTlsSendLimit = 8192;
static_assert(kWsWriteBufferBytes <= kWssTlsSendLimit);

class CarrierStream {
  public:
    struct PlainTcp {
        std::unique_ptr<TcpSocket> socket;
    };
    struct Tls {
        std::unique_ptr<TlsStream> tls;
    };
    struct WebSocket {
        std::unique_ptr<WsStream> ws;
        // The part of the last binary message no reader has taken yet.
        std::unique_ptr<boost::beast::flat_buffer> pending;
        bool eof = false;  // end of stream seen: every later read reports it again
    };

    using executor_type = TcpSocket::executor_type;
    using lowest_layer_type = TcpSocket::lowest_layer_type;

    explicit CarrierStream(TcpSocket socket);
    explicit CarrierStream(std::unique_ptr<TlsStream> tls);
    // Takes a stream whose upgrade is done; applies the carrier's WebSocket settings.
    explicit CarrierStream(std::unique_ptr<WsStream> ws);
    CarrierStream(CarrierStream&&) noexcept;
    CarrierStream& operator=(CarrierStream&&) noexcept;
    ~CarrierStream();

    CarrierKind kind() const;
    TcpSocket& socket();
    lowest_layer_type& lowest_layer() { return socket(); }
    executor_type get_executor() { return socket().get_executor(); }

    std::variant<PlainTcp, Tls, WebSocket>& variant() { return v_; }

    // The Asio stream interface, so that a TLS client can run over the carrier (the URL test
    // does). Errors become codes here; the operations below keep their texts.
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::mutable_buffer b) {
                boost::asio::any_io_executor ex =
                    boost::asio::get_associated_executor(handler, get_executor());
                start_read(b, std::move(ex), std::move(handler));
            },
            token, first_buffer(buffers));
    }
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::const_buffer b) {
                boost::asio::any_io_executor ex =
                    boost::asio::get_associated_executor(handler, get_executor());
                start_write(b, std::move(ex), std::move(handler));
            },
            token, first_buffer(buffers));
    }

  private:
    using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    // Each runs on `ex`, the caller's executor (the strand of the TLS layer above it).
    void start_read(boost::asio::mutable_buffer b, boost::asio::any_io_executor ex, IoHandler handler);
    void start_write(boost::asio::const_buffer b, boost::asio::any_io_executor ex, IoHandler handler);

    template <class Buffers>
    static auto first_buffer(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it)
            if (it->size() != 0) return *it;
        return *boost::asio::buffer_sequence_begin(buffers);
    }

    std::variant<PlainTcp, Tls, WebSocket> v_;
};

// Appends to `buf`; 0 bytes means end of stream (for a non-empty buffer).
boost::asio::awaitable<Result<std::size_t>> carrier_poll_read(CarrierStream& s, std::span<std::uint8_t> buf);
// The count of leading bytes taken (a WebSocket carrier takes at most 65536, as one message).
boost::asio::awaitable<Result<std::size_t>> carrier_poll_write(CarrierStream& s,
                                                               std::span<const std::uint8_t> data);
// Asio's TLS stream and the WebSocket layer hand every write to the socket before it completes,
// so nothing is left buffered and a flush completes at once.
boost::asio::awaitable<Status> carrier_poll_flush(CarrierStream& s);
// TCP: shut down the sending direction (not connected counts as done). TLS: a close notification
// first, then the same. WebSocket: nothing. Reading stays possible.
boost::asio::awaitable<Status> carrier_shutdown(CarrierStream& s);

// Fills the whole buffer; "early eof" (unexpected end of file) when the stream ends first.
boost::asio::awaitable<Status> read_exact_carrier(CarrierStream& s, std::span<std::uint8_t> buf);
// Writes everything; a write that takes nothing is "write zero".
boost::asio::awaitable<Status> write_all_carrier(CarrierStream& s, std::span<const std::uint8_t> data);

// A WebSocket-layer error as "ovra2 wss: <text>" (kind other).
IoError wss_io_error(const boost::system::error_code& ec);

// Whether a pooled stream may still carry a first flight: false once the node closed or reset
// it, or sent anything while it sat idle (it owes nothing before the target hello). Looks at
// the socket without blocking and at what the TLS layer holds; a TLS carrier with unread records
// gets a short read to tell a close notification from a late session ticket.
boost::asio::awaitable<bool> carrier_reusable(CarrierStream& s);
// The synchronous part of the check, for sweeps that must not wait: false when the socket shows
// the node's close or a reset, or when a WebSocket carrier has unread bytes.
bool carrier_socket_open(CarrierStream& s);

// Moves an idle stream's TCP connection to the context of `ex` (nothing may be pending on it),
// so a pooled stream handed to a connection does its I/O on that connection's worker. The TLS
// and WebSocket layers keep their state; a stream already there, or one whose descriptor cannot
// move, stays as it is.
void carrier_move_to(CarrierStream& s, const boost::asio::any_io_executor& ex);

}  // namespace tessel::ovra2
