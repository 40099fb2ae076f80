#include "tessel/base/request_read.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tessel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

bool would_block(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

IoError errno_error(int e) {
    return IoError::from_error_code(boost::system::error_code(e, boost::system::system_category()));
}

// What the socket holds already, taken without waiting: a client's request is usually there by
// the time its handler looks, and a read through the scheduler would move the connection to
// another worker. Nothing when it would have to wait.
std::optional<Result<std::size_t>> read_ready(tcp::socket& socket, std::uint8_t* into, std::size_t size) {
    const ssize_t n = ::recv(socket.native_handle(), into, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (would_block(errno)) return std::nullopt;
    return fail(errno_error(errno));
}

// Sends what the socket takes at once; the count sent, or an error.
Result<std::size_t> send_ready(tcp::socket& socket, const std::uint8_t* from, std::size_t size) {
    const ssize_t n = ::send(socket.native_handle(), from, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (would_block(errno)) return 0;
    return fail(errno_error(errno));
}

asio::awaitable<Status> write_bytes(tcp::socket& socket, const std::uint8_t* data, std::size_t size) {
    const Result<std::size_t> sent = send_ready(socket, data, size);
    if (!sent) co_return fail(sent.error());
    if (*sent == size) co_return Status{};
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data + *sent, size - *sent),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(IoError::from_error_code(ec));
    co_return Status{};
}

// A read that is cancelled when `limit` passes first; nothing then. One timer beside the read,
// not a race of two tasks: this wait comes once per request and should cost no more than it.
struct ReadLimit {
    asio::cancellation_signal cancel;
    bool expired = false;
    bool read_done = false;
};

asio::awaitable<std::optional<std::tuple<boost::system::error_code, std::size_t>>> read_some_within(
    tcp::socket& socket, asio::mutable_buffer into, std::chrono::steady_clock::duration limit) {
    const auto ex = co_await asio::this_coro::executor;
    auto state = std::make_shared<ReadLimit>();
    // The timer's handler runs on the caller's strand, so it never overlaps the read's own steps.
    // One that was already queued when the read ended must not emit: the slot may still hold the
    // read's canceller, which points into the socket's reactor state, gone once the socket is.
    asio::steady_timer timer(ex, limit);
    timer.async_wait([state](const boost::system::error_code& ec) {
        if (ec || state->read_done) return;
        state->expired = true;
        state->cancel.emit(asio::cancellation_type::terminal);
    });
    // Whoever cancels the caller cancels the read as well.
    asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
    if (outer.slot().is_connected())
        outer.slot().assign([state](asio::cancellation_type type) {
            if (!state->read_done) state->cancel.emit(type);
        });
    auto token = asio::bind_cancellation_slot(state->cancel.slot(), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await socket.async_read_some(into, std::move(token));
    state->read_done = true;
    state->cancel.slot().clear();
    if (outer.slot().is_connected()) outer.slot().clear();
    timer.cancel();
    if (state->expired) co_return std::nullopt;
    co_return std::tuple{ec, n};
}

}  // namespace

asio::awaitable<Result<std::size_t>> read_request_piece(tcp::socket& socket, std::vector<std::uint8_t>& buf,
                                                        std::size_t max_size,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        bool answered) {
    if (buf.size() >= max_size) co_return 0;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
        co_return fail(ErrorKind::TimedOut, "request read timed out");
    const std::size_t held = buf.size();
    buf.resize(max_size);
    if (!answered) {
        if (auto ready = read_ready(socket, buf.data() + held, max_size - held)) {
            buf.resize(held + (*ready ? **ready : 0));
            co_return std::move(*ready);
        }
    }
    auto waited = read_some_within(socket, asio::buffer(buf.data() + held, max_size - held), left);
    auto outcome = co_await std::move(waited);
    if (!outcome) {
        buf.resize(held);
        co_return fail(ErrorKind::TimedOut, "request read timed out");
    }
    const auto [ec, n] = *outcome;
    buf.resize(held + n);
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return fail(IoError::from_error_code(ec));
    co_return n;
}

asio::awaitable<Status> write_all(tcp::socket& socket, std::span<const std::uint8_t> bytes) {
    return write_bytes(socket, bytes.data(), bytes.size());
}

asio::awaitable<Status> write_all(tcp::socket& socket, std::string_view text) {
    return write_bytes(socket, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

asio::awaitable<void> answer_and_close(tcp::socket& socket, std::string_view text) {
    constexpr std::size_t kDrainBytes = 1 << 20;
    constexpr auto kDrainTime = std::chrono::seconds(1);
    auto write = write_all(socket, text);
    if (!co_await std::move(write)) co_return;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
    std::vector<std::uint8_t> sink;
    std::size_t drained = 0;
    while (drained < kDrainBytes) {
        sink.clear();
        auto read = read_request_piece(socket, sink, 16384, deadline);
        const Result<std::size_t> n = co_await std::move(read);
        if (!n || *n == 0) break;
        drained += *n;
    }
}

}  // namespace tessel
