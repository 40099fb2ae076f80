#include "runtime/race.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tessel::runtime {

namespace {

// The inner race of a nested one, as a side of the outer race.
boost::asio::awaitable<void> inner_race(boost::asio::awaitable<std::size_t> race, std::size_t& winner) {
    winner = co_await std::move(race);
}

}  // namespace

// Only the two-sided races instantiate Asio's operators; more sides nest them, as `a || b || c`
// would, without an instance of the operators per count of sides.
boost::asio::awaitable<std::size_t> first_of(VoidOp a, VoidOp b) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto race = std::move(a) || std::move(b);
    auto r = co_await std::move(race);
    co_return r.index();
}

boost::asio::awaitable<std::size_t> first_of(VoidOp a, VoidOp b, VoidOp c) {
    std::size_t inner = 0;
    auto race = first_of(inner_race(first_of(std::move(a), std::move(b)), inner), std::move(c));
    co_return co_await std::move(race) == 0 ? inner : 2;
}

boost::asio::awaitable<std::size_t> first_of(VoidOp a, VoidOp b, VoidOp c, VoidOp d) {
    std::size_t inner = 0;
    auto race = first_of(inner_race(first_of(std::move(a), std::move(b), std::move(c)), inner), std::move(d));
    co_return co_await std::move(race) == 0 ? inner : 3;
}

boost::asio::awaitable<void> all_of(VoidOp a, VoidOp b) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto run = std::move(a) && std::move(b);
    co_await std::move(run);
}

boost::asio::awaitable<void> all_of(VoidOp a, VoidOp b, VoidOp c) {
    auto run = all_of(all_of(std::move(a), std::move(b)), std::move(c));
    co_await std::move(run);
}

boost::asio::awaitable<void> all_of(VoidOp a, VoidOp b, VoidOp c, VoidOp d) {
    auto run = all_of(all_of(std::move(a), std::move(b), std::move(c)), std::move(d));
    co_await std::move(run);
}

}  // namespace tessel::runtime
