#pragma once
// Time limits on awaitables: `co_await with_timeout(op, 10s)` gives the result, or nothing when
// the limit passed first (the operation is then cancelled and awaited to its end).
// The caller's executor must run one handler at a time (a strand, or a context with one thread,
// as every worker's is): the limit's timer and the operation share state on it.

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/race.hpp"

namespace tessel::runtime {

// For operations without a value: true when the operation finished in time.
// Defined once in timeout.cpp: the race of two awaitables is costly to compile in every file.
boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> op,
                                          std::chrono::steady_clock::duration limit);

// The valued form races through the void one, so only a small wrapper is made per type.
template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> op,
                                                     std::chrono::steady_clock::duration limit) {
    std::optional<T> value;
    if (!co_await with_timeout(keep(std::move(op), value), limit)) co_return std::nullopt;
    co_return std::move(value);
}

// Ends when `timer` expires or its wait is cancelled, without an exception either way: the
// side of a race that should cost nothing when it loses.
boost::asio::awaitable<void> expiry(boost::asio::steady_timer& timer);

// Suspends the coroutine for a while (cancellable).
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace tessel::runtime
