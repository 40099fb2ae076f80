/*
 * Suspends the calling coroutine and posts its resumption to its own executor, behind work already
 * queued there.
 */
#include "runtime/yield.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessel::runtime {

boost::asio::awaitable<void> yield_turn() {
    const auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

}  // namespace tessel::runtime
