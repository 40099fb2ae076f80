/*
 * Puts plain TCP, TLS and WebSocket over TLS behind one byte-stream interface. Each class owns its
 * stream, awaits one transport operation at a time and passes the outcome through read_result or
 * write_result, so callers see the same end-of-stream and error values on every transport. The
 * factories at the bottom take over a stream that is already set up and return the matching class.
 */
#include "ovra2_node/carrier.hpp"
#include "ovra2_node/internal.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace ovra2_node {

namespace {

namespace websocket = boost::beast::websocket;
using tessel::IoError;
// Clients take messages of up to 128 KiB; half of that keeps clear of the limit.
constexpr std::size_t kMaxMessage = 64 * 1024;

// A TLS peer that drops TCP without close_notify counts as an orderly end too, not as an error.
bool is_end(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
           ec == websocket::error::closed;
}

Result<std::size_t> read_result(const boost::system::error_code& ec, std::size_t n) {
    if (!ec) return n;
    // Zero is reserved for the end of the stream, so callers should read into a non-empty buffer:
    // an empty one could give 0 as well.
    if (is_end(ec)) return std::size_t{0};
    return tessel::fail(IoError::from_error_code(ec));
}

Status write_result(const boost::system::error_code& ec) {
    if (ec) return tessel::fail(IoError::from_error_code(ec));
    return {};
}

class PlainCarrier final : public Carrier {
  public:
    explicit PlainCarrier(tcp::socket s) : s_(std::move(s)) {}

    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
        auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), use_tuple);
        co_return read_result(ec, n);
    }
    asio::awaitable<Status> write_all(ByteView data) override {
        auto [ec, n] = co_await asio::async_write(s_, asio::buffer(data.data(), data.size()), use_tuple);
        co_return write_result(ec);
    }
    bool ends_beside_read() const override { return true; }
    asio::awaitable<void> end_send() override {
        boost::system::error_code ec;
        s_.shutdown(tcp::socket::shutdown_send, ec);
        co_return;
    }
    void interrupt_read() override {
        boost::system::error_code ec;
        // Cancels everything pending on the socket, so a write in progress is aborted along with
        // the read. The read then reports an error, not 0, because an aborted operation is not an
        // end in is_end.
        s_.cancel(ec);
    }
    void close() override {
        boost::system::error_code ec;
        s_.close(ec);
    }

  private:
    tcp::socket s_;
};

class TlsCarrier final : public Carrier {
  public:
    explicit TlsCarrier(std::unique_ptr<TlsStream> s) : s_(std::move(s)) {}

    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
        auto [ec, n] = co_await s_->async_read_some(asio::buffer(buf.data(), buf.size()), use_tuple);
        co_return read_result(ec, n);
    }
    asio::awaitable<Status> write_all(ByteView data) override {
        auto [ec, n] = co_await asio::async_write(*s_, asio::buffer(data.data(), data.size()), use_tuple);
        co_return write_result(ec);
    }
    bool ends_beside_read() const override { return false; }
    asio::awaitable<void> end_send() override {
        // Best effort: the error is dropped, since the peer may be gone already.
        [[maybe_unused]] auto [ec] = co_await s_->async_shutdown(use_tuple);
    }
    void interrupt_read() override {
        boost::system::error_code ec;
        s_->lowest_layer().cancel(ec);
    }
    void close() override {
        boost::system::error_code ec;
        s_->lowest_layer().close(ec);
    }

  private:
    std::unique_ptr<TlsStream> s_;
};

// Turns messages back into a byte stream. in_ holds the unread rest of the last message between
// calls.
class WsCarrier final : public Carrier {
  public:
    explicit WsCarrier(std::unique_ptr<WsStream> s) : s_(std::move(s)) {}

    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
        // Message boundaries mean nothing: hand out what is left of the last one first.
        while (in_.size() == 0) {
            // Loops because an empty message is legal, and returning its 0 bytes would look like
            // the end of the stream.
            auto [ec, n] = co_await s_->async_read(in_, use_tuple);
            if (ec) co_return read_result(ec, 0);
            if (!s_->got_binary()) {
                in_.clear();
                co_return tessel::fail(tessel::ErrorKind::InvalidData, "text message on an ovra2 carrier");
            }
        }
        // Copies as much as fits: a 100-byte message read through a 40-byte buffer comes out as
        // 40, 40 and 20 over three calls.
        auto n = asio::buffer_copy(asio::buffer(buf.data(), buf.size()), in_.data());
        in_.consume(n);
        co_return n;
    }
    asio::awaitable<Status> write_all(ByteView data) override {
        while (!data.empty()) {
            // 150000 bytes go out as messages of 65536, 65536 and 18928. Empty data sends no
            // message at all.
            auto n = std::min(data.size(), kMaxMessage);
            auto [ec, w] = co_await s_->async_write(asio::buffer(data.data(), n), use_tuple);
            if (ec) co_return write_result(ec);
            data = data.subspan(n);
        }
        co_return Status{};
    }
    // Beast lets a close run beside one pending read, so nothing has to be interrupted first.
    bool ends_beside_read() const override { return true; }
    asio::awaitable<void> end_send() override {
        websocket::close_reason reason(websocket::close_code::normal);
        [[maybe_unused]] auto [ec] = co_await s_->async_close(reason, use_tuple);
    }
    void interrupt_read() override {
        boost::system::error_code ec;
        // Goes below both the WebSocket and TLS layers to the TCP socket, where the pending
        // operation really waits.
        boost::beast::get_lowest_layer(*s_).cancel(ec);
    }
    void close() override {
        boost::system::error_code ec;
        boost::beast::get_lowest_layer(*s_).close(ec);
    }

  private:
    std::unique_ptr<WsStream> s_;
    boost::beast::flat_buffer in_;
};

}  // namespace

std::unique_ptr<Carrier> make_plain_carrier(tcp::socket socket) {
    return std::make_unique<PlainCarrier>(std::move(socket));
}
std::unique_ptr<Carrier> make_tls_carrier(std::unique_ptr<TlsStream> stream) {
    return std::make_unique<TlsCarrier>(std::move(stream));
}
std::unique_ptr<Carrier> make_ws_carrier(std::unique_ptr<WsStream> stream) {
    return std::make_unique<WsCarrier>(std::move(stream));
}

}  // namespace ovra2_node
