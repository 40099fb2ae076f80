#pragma once
// Two addresses of one target, raced a head start apart: the fallback's connect starts once the
// primary has failed or has been pending for the head start, whichever comes first; the first
// connected socket wins and the other attempt is dropped, which closes its socket. Both attempts
// are driven by the one awaiting coroutine.

#include <chrono>
#include <expected>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runtime/io_error.hpp"

namespace tessel::ovra {

struct RaceWinner {
    boost::asio::ip::tcp::socket socket;
    boost::asio::ip::tcp::endpoint address;
};

// Both attempts failed; the primary's error stays first whichever failed first.
struct RaceFailure {
    IoError primary;
    IoError fallback;
};

// Opens a socket for one address and starts its connect (start_connect), without waiting.
using StartAttempt =
    std::function<Result<boost::asio::ip::tcp::socket>(const boost::asio::ip::tcp::endpoint&)>;

boost::asio::awaitable<std::expected<RaceWinner, RaceFailure>> race_with_fallback(
    StartAttempt start, boost::asio::ip::tcp::endpoint primary, boost::asio::ip::tcp::endpoint fallback,
    std::chrono::steady_clock::duration head_start);

}  // namespace tessel::ovra
