#pragma once
// Running awaitables side by side. The races are compiled once in race.cpp: each instance of
// Asio's parallel group costs seconds of compile time, so the typed forms below only wrap each
// side into a void awaitable that keeps its result.
//
// first_of: the first side to finish without an exception wins; the others are then cancelled
// and awaited to their end. A side that ends in an exception does not stop the rest; when every
// side threw, boost::asio::multiple_exceptions holds the first failure.
// all_of: every side runs to its end; the first exception cancels the others and is rethrown
// once they ended (multiple_exceptions when more than one side threw, a cancelled one too).
// More than two sides nest left to right, ((a, b), c), as Asio's `||` and `&&` do.

#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/multiple_exceptions.hpp>

namespace tessel::runtime {

using VoidOp = boost::asio::awaitable<void>;

// The index of the winner.
boost::asio::awaitable<std::size_t> first_of(VoidOp a, VoidOp b);
boost::asio::awaitable<std::size_t> first_of(VoidOp a, VoidOp b, VoidOp c);
boost::asio::awaitable<std::size_t> first_of(VoidOp a, VoidOp b, VoidOp c, VoidOp d);

boost::asio::awaitable<void> all_of(VoidOp a, VoidOp b);
boost::asio::awaitable<void> all_of(VoidOp a, VoidOp b, VoidOp c);
boost::asio::awaitable<void> all_of(VoidOp a, VoidOp b, VoidOp c, VoidOp d);

// What a side leaves: its value, or std::monostate for a side without one.
template <class T>
using Outcome = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Runs `op` and keeps its outcome in `out` when it finishes without an exception.
template <class T>
boost::asio::awaitable<void> keep(boost::asio::awaitable<T> op, std::optional<Outcome<T>>& out) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        out.emplace();
    } else {
        out.emplace(co_await std::move(op));
    }
}

namespace detail {
template <class Variant, std::size_t I = 0, class Kept>
Variant take_winner(Kept& kept, std::size_t winner) {
    if constexpr (I + 1 < std::tuple_size_v<Kept>) {
        if (winner != I) return take_winner<Variant, I + 1>(kept, winner);
    }
    return Variant(std::in_place_index<I>, std::move(*std::get<I>(kept)));
}
}  // namespace detail

// The winner's outcome, at the winner's index.
template <class... T>
boost::asio::awaitable<std::variant<Outcome<T>...>> either(boost::asio::awaitable<T>... ops) {
    std::tuple<std::optional<Outcome<T>>...> kept;
    auto race = std::apply([&](auto&... slot) { return first_of(keep(std::move(ops), slot)...); }, kept);
    const std::size_t winner = co_await std::move(race);
    co_return detail::take_winner<std::variant<Outcome<T>...>>(kept, winner);
}

// Every side's outcome, in order.
template <class... T>
boost::asio::awaitable<std::tuple<Outcome<T>...>> all(boost::asio::awaitable<T>... ops) {
    std::tuple<std::optional<Outcome<T>>...> kept;
    auto run = std::apply([&](auto&... slot) { return all_of(keep(std::move(ops), slot)...); }, kept);
    co_await std::move(run);
    co_return std::apply([](auto&... slot) { return std::tuple<Outcome<T>...>(std::move(*slot)...); }, kept);
}

}  // namespace tessel::runtime
