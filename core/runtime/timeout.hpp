#pragma once
// Time limits on awaitables: `co_await with_timeout(op, 10s)` gives the result, or nothing when
// the limit passed first (the operation is then cancelled and awaited to its end).

#include <chrono>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessel::runtime {

template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> op,
                                                     std::chrono::steady_clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    // as_tuple: the losing wait is cancelled on every on-time result, and an exception per
    // cancellation is costly on per-datagram paths.
    auto wait = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto r = co_await (std::move(op) || std::move(wait));
    if (r.index() == 0) co_return std::get<0>(std::move(r));
    co_return std::nullopt;
}

// For operations without a value: true when the operation finished in time.
inline boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> op,
                                                 std::chrono::steady_clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto wait = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto r = co_await (std::move(op) || std::move(wait));
    co_return r.index() == 0;
}

// Suspends the coroutine for a while (cancellable).
inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace tessel::runtime
