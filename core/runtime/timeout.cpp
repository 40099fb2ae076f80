#include "runtime/timeout.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

namespace tessel::runtime {

namespace {

// What the limit's timer and the operation share; both run on the caller's executor.
struct Limit {
    boost::asio::cancellation_signal cancel;
    bool expired = false;
    bool done = false;
};

}  // namespace

// The operation runs as a coroutine of its own, cancelled through a signal of ours, and the limit
// is a timer callback that emits it. A race of two coroutines would also wait for the losing
// timer's cancelled wait to come back through the worker's queue before the caller resumes: one
// more trip through a busy queue for every limited operation, on every dial step and every write.
boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> op,
                                          std::chrono::steady_clock::duration limit) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto shared = std::make_shared<Limit>();
    asio::steady_timer timer(ex, limit);
    timer.async_wait([shared](const boost::system::error_code& ec) {
        if (ec || shared->done) return;
        shared->expired = true;
        shared->cancel.emit(asio::cancellation_type::all);
    });
    // A cancellation of the caller reaches the operation as well.
    asio::cancellation_slot outer = (co_await asio::this_coro::cancellation_state).slot();
    if (outer.is_connected())
        outer.assign([shared](asio::cancellation_type type) { shared->cancel.emit(type); });

    bool failed = false;
    try {
        co_await asio::co_spawn(ex, std::move(op),
                                asio::bind_cancellation_slot(shared->cancel.slot(), asio::use_awaitable));
    } catch (...) {
        failed = true;
    }
    shared->done = true;
    if (outer.is_connected()) outer.clear();
    // A caller being cancelled gets "too late" whatever the operation ended with, as when the
    // limit's own cancelled wait won the race: an attempt abandoned mid-way must not pass for one
    // that succeeded.
    const bool caller_cancelled =
        (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    if (failed && !shared->expired && !caller_cancelled) {
        // An operation that failed does not count as done in time: the answer stays "too late",
        // given when the limit passes, so a caller that retries on it keeps its pace.
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return false;
    }
    timer.cancel();
    co_return !shared->expired && !failed && !caller_cancelled;
}

boost::asio::awaitable<void> expiry(boost::asio::steady_timer& timer) {
    // as_tuple: the losing wait is cancelled on every on-time result, and an exception per
    // cancellation is costly on per-datagram paths.
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace tessel::runtime
