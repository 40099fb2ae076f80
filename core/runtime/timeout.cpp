#include "runtime/timeout.hpp"

namespace tessel::runtime {

boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> op,
                                          std::chrono::steady_clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto wait = timer.async_wait(boost::asio::use_awaitable);
    auto r = co_await (std::move(op) || std::move(wait));
    co_return r.index() == 0;
}

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace tessel::runtime
