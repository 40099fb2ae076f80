#pragma once
// Reading a client's request into a buffer, piece by piece, against one deadline for the whole
// request, so that a silent or trickling client cannot hold its connection permit for long.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runtime/io_error.hpp"

namespace tessel {

// Appends what one read returns to `buf`, which grows to `max_size` at the most; 0 at end of
// stream, or when `buf` is already full. Fails with "request read timed out" once `deadline`
// has passed. `answered`: the client has just been answered, so its next bytes are a round trip
// away and the read waits at once instead of first looking for them.
boost::asio::awaitable<Result<std::size_t>> read_request_piece(boost::asio::ip::tcp::socket& socket,
                                                               std::vector<std::uint8_t>& buf,
                                                               std::size_t max_size,
                                                               std::chrono::steady_clock::time_point deadline,
                                                               bool answered = false);

// Writes all of `bytes`.
boost::asio::awaitable<Status> write_all(boost::asio::ip::tcp::socket& socket,
                                         std::span<const std::uint8_t> bytes);
boost::asio::awaitable<Status> write_all(boost::asio::ip::tcp::socket& socket, std::string_view text);

// Answers a client that will not be served and ends the connection gently: the send side is
// shut down and what the client still sends is read and dropped for a moment (at most 1 s and
// 1 MiB), since closing over unread bytes would reset the connection and could destroy the
// answer before the client has read it.
boost::asio::awaitable<void> answer_and_close(boost::asio::ip::tcp::socket& socket, std::string_view text);

}  // namespace tessel
