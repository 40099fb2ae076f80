#pragma once
// Helpers shared by the files that drive Morph's sockets and WebSocket.

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tessel::morph {

inline constexpr const char* kLogTarget = "ovra_morph::dialer";

// Completion token that hands back the error code instead of throwing it.
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// A cancelled operation unwinds as cancellation, as a plain awaitable would.
inline void rethrow_if_cancelled(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
}

inline long long whole_ms(std::chrono::steady_clock::time_point from,
                          std::chrono::steady_clock::time_point to) {
    if (to <= from) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace tessel::morph
