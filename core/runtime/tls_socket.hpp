#pragma once
// A TLS stream straight over a TCP socket: OpenSSL reads and writes the socket itself and the
// stream waits for readiness when it must. Unlike Asio's TLS stream it keeps no record buffers
// of its own (two of 17 KiB each, plus a 34 KiB memory BIO pair), and with OpenSSL's
// release-buffers mode an idle stream holds only the session state. Same interface as Asio's
// stream for what our callers use, error codes included: a close notification reads as eof,
// an end of the connection without one as stream_truncated, TLS failures in the ssl category.
//
// One read and one write may run at the same time, as long as their handlers share one strand
// (or one thread); every call into OpenSSL happens on the handler's executor.

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/role.hpp>

#include "runtime/first_buffer.hpp"

namespace tessel::runtime {

class TlsSocket {
  public:
    using next_layer_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = next_layer_type::lowest_layer_type;
    using executor_type = next_layer_type::executor_type;
    using native_handle_type = SSL*;
    using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

    // A client or server session from `ctx` over `socket` (which must be open).
    TlsSocket(next_layer_type socket, boost::asio::ssl::context& ctx);
    TlsSocket(TlsSocket&& o) noexcept;
    TlsSocket& operator=(TlsSocket&&) = delete;
    ~TlsSocket();

    SSL* native_handle() { return ssl_; }
    next_layer_type& next_layer() { return socket_; }
    lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
    executor_type get_executor() { return socket_.get_executor(); }

    template <class Token>
    auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this, type](auto handler) {
                auto ex = boost::asio::get_associated_executor(handler, get_executor());
                start(type == boost::asio::ssl::stream_base::client ? Op::Connect : Op::Accept, nullptr, 0,
                      std::move(ex), without_count(std::move(handler)));
            },
            token);
    }
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::mutable_buffer b) {
                auto ex = boost::asio::get_associated_executor(handler, get_executor());
                start(Op::Read, b.data(), b.size(), std::move(ex), IoHandler(std::move(handler)));
            },
            token, first_buffer<boost::asio::mutable_buffer>(buffers));
    }
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::const_buffer b) {
                auto ex = boost::asio::get_associated_executor(handler, get_executor());
                start(Op::Write, const_cast<void*>(b.data()), b.size(), std::move(ex),
                      IoHandler(std::move(handler)));
            },
            token, first_buffer<boost::asio::const_buffer>(buffers));
    }
    // Sends the close notification and waits for the peer's, unless it was already received
    // (or is marked so); the connection itself stays open.
    template <class Token>
    auto async_shutdown(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                auto ex = boost::asio::get_associated_executor(handler, get_executor());
                start(Op::Shutdown, nullptr, 0, std::move(ex), without_count(std::move(handler)));
            },
            token);
    }

    enum class Op { Connect, Accept, Read, Write, Shutdown };
    struct Pending;

  private:
    void start(Op op, void* data, std::size_t size, boost::asio::any_completion_executor ex,
               IoHandler handler);
    // Runs the operation until it completes or must wait; `self` is not touched after a failed wait.
    static void step(TlsSocket* self, std::unique_ptr<Pending> p, bool initiating);

    // Keeps the handler's cancellation slot: a time limit on a handshake cancels through it.
    template <class Handler>
    static IoHandler without_count(Handler handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        return IoHandler(boost::asio::bind_cancellation_slot(
            slot, [h = std::move(handler)](boost::system::error_code ec, std::size_t) mutable {
                std::move(h)(ec);
            }));
    }

    next_layer_type socket_;
    SSL* ssl_ = nullptr;
};

// The WebSocket layer's teardown over this stream, as for Asio's TLS stream: the close
// notification exchange, then the TCP connection's own teardown.
void teardown_tls(boost::beast::role_type role, TlsSocket& stream,
                  boost::asio::any_completion_handler<void(boost::system::error_code)> handler);
template <class Handler>
void async_teardown(boost::beast::role_type role, TlsSocket& stream, Handler&& handler) {
    teardown_tls(role, stream, std::forward<Handler>(handler));
}

}  // namespace tessel::runtime
