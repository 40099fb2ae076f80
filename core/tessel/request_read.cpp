/*
 * Reads requests piecewise under a deadline and writes whole answers on a TCP socket, as
 * coroutines that hand socket errors back as values. A reader passes the same buffer and one fixed
 * deadline to repeated calls, each of which appends what arrived. The closing answer combines both
 * halves: write, half-close, then read away what the peer still sends.
 */
#include "tessel/request_read.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "runtime/timeout.hpp"

// GCC 12 reports asio's sized frame delete as mismatched with its frame new once these
// coroutines are inlined into each other; both are asio's own pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<Result<std::size_t>> read_request_piece(tcp::socket& socket, std::vector<std::uint8_t>& buf,
                                                        std::size_t max_size,
                                                        std::chrono::steady_clock::time_point deadline) {
    // A full buffer gives 0 just as end of stream does; the caller tells them apart by the size of
    // buf.
    if (buf.size() >= max_size) co_return 0;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
        co_return fail(ErrorKind::TimedOut, "request read timed out");
    const std::size_t held = buf.size();
    // The read lands directly behind the held bytes: with 100 held and a max_size of 16384, at
    // most 16284 arrive at offset 100. Every path below must shrink buf again, or zero padding
    // would pass for request data.
    buf.resize(max_size);
    auto read = socket.async_read_some(asio::buffer(buf.data() + held, max_size - held),
                                       asio::as_tuple(asio::use_awaitable));
    auto timed = runtime::with_timeout(std::move(read), left);
    auto outcome = co_await std::move(timed);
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
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(IoError::from_error_code(ec));
    co_return Status{};
}

asio::awaitable<Status> write_all(tcp::socket& socket, std::string_view text) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text.data(), text.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(IoError::from_error_code(ec));
    co_return Status{};
}

asio::awaitable<void> answer_and_close(tcp::socket& socket, std::string_view text) {
    constexpr std::size_t kDrainBytes = 1 << 20;
    constexpr auto kDrainTime = std::chrono::seconds(1);
    auto write = write_all(socket, text);
    if (!co_await std::move(write)) co_return;
    boost::system::error_code ignored;
    // The peer sees the end of the answer while its own sending still works. Closing with unread
    // input could reset the connection and lose the answer.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
    std::vector<std::uint8_t> sink;
    std::size_t drained = 0;
    while (drained < kDrainBytes) {
        // Without this the sink would be full after 16384 bytes and the next read would give 0,
        // ending the drain early.
        sink.clear();
        auto read = read_request_piece(socket, sink, 16384, deadline);
        const Result<std::size_t> n = co_await std::move(read);
        if (!n || *n == 0) break;
        drained += *n;
    }
}

}  // namespace tessel

#pragma GCC diagnostic pop
