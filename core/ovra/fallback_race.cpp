#include "ovra/fallback_race.hpp"

#include <optional>
#include <random>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ovra/socket_connect.hpp"
#include "runtime/task.hpp"

namespace tessel::ovra {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

struct Attempt {
    tcp::endpoint address;
    std::optional<tcp::socket> socket;  // while its connect is pending
    std::optional<IoError> error;       // once it failed
};

// The wait of a branch that lost the wake-up is cancelled by the group; every other outcome
// means the branch is ready to be looked at.
bool ready(const error_code& ec) {
    return ec != asio::error::operation_aborted;
}

// Only the caller's cancellation aborts every wait at once.
[[noreturn]] void dropped() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

bool coin_flip() {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return (rng() & 1u) != 0;
}

void begin(const StartAttempt& start, Attempt& a) {
    auto s = start(a.address);
    if (s)
        a.socket.emplace(std::move(*s));
    else
        a.error = std::move(s.error());
}

// Looks at an attempt whose wait ended: true when it connected, else it holds its error.
bool settle(Attempt& a, const error_code& waited) {
    auto outcome = waited ? Status(fail(IoError::from_error_code(waited))) : connect_outcome(*a.socket);
    if (outcome) return true;
    a.error = std::move(outcome.error());
    a.socket.reset();
    return false;
}

RaceWinner take(Attempt& a) {
    return RaceWinner{std::move(*a.socket), a.address};
}

using Outcome = std::expected<RaceWinner, RaceFailure>;

// Runs on a strand of its own, so the waits of a group never complete while the group is still
// being launched.
asio::awaitable<std::optional<Outcome>> race(StartAttempt start, tcp::endpoint primary,
                                             tcp::endpoint fallback,
                                             std::chrono::steady_clock::duration head_start) {
    auto ex = co_await asio::this_coro::executor;
    Attempt p{primary, {}, {}};
    Attempt f{fallback, {}, {}};

    begin(start, p);
    if (p.socket) {
        // The primary against the head start.
        asio::steady_timer timer(ex, head_start);
        auto group = asio::experimental::make_parallel_group(
            p.socket->async_wait(tcp::socket::wait_write, asio::deferred), timer.async_wait(asio::deferred));
        auto [order, primary_ec, timer_ec] =
            co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (!ready(primary_ec) && !ready(timer_ec)) dropped();
        // Both ready at this wake-up: either is looked at first, with equal chance.
        const bool primary_first = ready(primary_ec) && (!ready(timer_ec) || coin_flip());
        if (primary_first && settle(p, primary_ec)) co_return Outcome(take(p));
        // The primary failed, or the head start is over with the primary still pending.
    }

    begin(start, f);
    if (p.socket && f.socket) {
        auto group = asio::experimental::make_parallel_group(
            p.socket->async_wait(tcp::socket::wait_write, asio::deferred),
            f.socket->async_wait(tcp::socket::wait_write, asio::deferred));
        auto [order, primary_ec, fallback_ec] =
            co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (!ready(primary_ec) && !ready(fallback_ec)) dropped();
        const bool primary_first = ready(primary_ec) && (!ready(fallback_ec) || coin_flip());
        Attempt& first = primary_first ? p : f;
        if (settle(first, primary_first ? primary_ec : fallback_ec)) co_return Outcome(take(first));
        // The other one goes on alone; when it was ready too, its wait ends at once.
    }

    Attempt* left = p.socket ? &p : f.socket ? &f : nullptr;
    if (left) {
        auto [ec] =
            co_await left->socket->async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        if (!ready(ec)) dropped();
        if (settle(*left, ec)) co_return Outcome(take(*left));
    }
    co_return Outcome(std::unexpect, RaceFailure{std::move(*p.error), std::move(*f.error)});
}

bool is_cancellation(const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
}

}  // namespace

asio::awaitable<Outcome> race_with_fallback(StartAttempt start, tcp::endpoint primary, tcp::endpoint fallback,
                                            std::chrono::steady_clock::duration head_start) {
    auto body = race(std::move(start), primary, fallback, head_start);
    auto task =
        runtime::Task<std::optional<Outcome>>::spawn(co_await asio::this_coro::executor, std::move(body));
    bool dropped_here = false;
    try {
        auto join = task.join();
        auto joined = co_await std::move(join);
        if (joined && *joined) co_return std::move(**joined);
    } catch (const boost::system::system_error& e) {
        if (!is_cancellation(e)) throw;
        dropped_here = true;
    }
    if (!dropped_here) throw std::logic_error("connect race ended without an outcome");

    // Dropped by the caller: stop both attempts and wait until their sockets are closed, so
    // nothing outlives the drop.
    task.abort();
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto join = task.join();
    co_await std::move(join);
    co_await asio::this_coro::throw_if_cancelled(throws);
    dropped();
}

}  // namespace tessel::ovra
