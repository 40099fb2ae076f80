#pragma once
// A manual-reset, thread-safe async event: set() once, any number of waiters resume.

#include <deque>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/waiters.hpp"

namespace tessel::runtime {

class Event {
public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    bool is_set() const;

    template <class Token>
    auto async_wait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) { initiate(make_waiter(std::move(handler))); }, token);
    }
    // Throws operation_aborted when the waiting coroutine is cancelled.
    boost::asio::awaitable<void> wait();

    void forget(const std::shared_ptr<Waiter>& w);

private:
    void initiate(std::shared_ptr<Waiter> w);

    mutable std::mutex mutex_;
    bool set_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace tessel::runtime
