#include "runtime/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tessel::runtime {

boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> op,
                                          std::chrono::steady_clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    // Raced directly, not through first_of: this runs per datagram and per write.
    auto wait = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto r = co_await (std::move(op) || std::move(wait));
    co_return r.index() == 0;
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
