#pragma once
// Asio's TLS stream for the test peers, with its operations compiled once here. Every composed
// operation over Asio's stream (a WebSocket read, an HTTP write) otherwise instantiates the
// whole TLS engine loop again for its own handler type, in every program that uses it. The
// behaviour is Asio's own: the peers stay written apart from tessel's TLS stream.

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>

#include "runtime/first_buffer.hpp"

namespace testing_support {

class PeerTls {
  public:
    using Inner = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
    using next_layer_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = next_layer_type::lowest_layer_type;
    using executor_type = next_layer_type::executor_type;
    using native_handle_type = SSL*;
    using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    PeerTls(next_layer_type socket, boost::asio::ssl::context& ctx);
    // A stream whose socket is not yet connected.
    PeerTls(const executor_type& ex, boost::asio::ssl::context& ctx);
    PeerTls(PeerTls&&) noexcept;
    PeerTls& operator=(PeerTls&&) noexcept;
    ~PeerTls();

    Inner& inner() { return *s_; }
    SSL* native_handle() { return s_->native_handle(); }
    next_layer_type& next_layer() { return s_->next_layer(); }
    lowest_layer_type& lowest_layer() { return s_->lowest_layer(); }
    executor_type get_executor() { return s_->get_executor(); }

    template <class Token>
    auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this, type](auto handler) { handshake(type, Handler(std::move(handler))); }, token);
    }
    // Asio's stream reads into and writes from the first non-empty buffer only, so passing that
    // one buffer on keeps its behaviour for any sequence.
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::mutable_buffer b) {
                read_some(b, IoHandler(std::move(handler)));
            },
            token, tessel::runtime::first_buffer<boost::asio::mutable_buffer>(buffers));
    }
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::const_buffer b) {
                write_some(b, IoHandler(std::move(handler)));
            },
            token, tessel::runtime::first_buffer<boost::asio::const_buffer>(buffers));
    }
    template <class Token>
    auto async_shutdown(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) { shutdown(Handler(std::move(handler))); }, token);
    }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        return read_some_sync(tessel::runtime::first_buffer<boost::asio::mutable_buffer>(buffers), ec);
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
        return write_some_sync(tessel::runtime::first_buffer<boost::asio::const_buffer>(buffers), ec);
    }

    void teardown(boost::beast::role_type role, Handler handler);
    void teardown(boost::beast::role_type role, boost::system::error_code& ec);

  private:
    void handshake(boost::asio::ssl::stream_base::handshake_type type, Handler handler);
    void read_some(boost::asio::mutable_buffer b, IoHandler handler);
    void write_some(boost::asio::const_buffer b, IoHandler handler);
    void shutdown(Handler handler);
    std::size_t read_some_sync(boost::asio::mutable_buffer b, boost::system::error_code& ec);
    std::size_t write_some_sync(boost::asio::const_buffer b, boost::system::error_code& ec);

    std::unique_ptr<Inner> s_;
};

// The WebSocket layer's teardown, as over Asio's stream itself.
template <class Handler>
void async_teardown(boost::beast::role_type role, PeerTls& stream, Handler&& handler) {
    stream.teardown(role, PeerTls::Handler(std::forward<Handler>(handler)));
}
inline void teardown(boost::beast::role_type role, PeerTls& stream, boost::system::error_code& ec) {
    stream.teardown(role, ec);
}

}  // namespace testing_support
