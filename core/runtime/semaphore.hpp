/*
 * Ties each counted slot to the lifetime of a move-only value. Both ways of acquiring settle the
 * count first and then build the Permit through its private constructor; destroying it or calling
 * release gives the slot back. The semaphore must outlive its permits, since each holds a plain
 * pointer to it.
 */
#pragma once
// An async counting semaphore whose free count can be read; permits are RAII values.
// Waiters are served in arrival order.

#include <cstddef>
#include <deque>
#include <optional>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/waiters.hpp"

namespace tessel::runtime {

class AsyncSemaphore;

class Permit {
public:
    Permit() = default;
    // The source is left null, so its destructor gives nothing back.
    Permit(Permit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release();
    // False for a default-built, moved-from or released permit.
    explicit operator bool() const { return sem_ != nullptr; }

private:
    friend class AsyncSemaphore;
    explicit Permit(AsyncSemaphore* s) : sem_(s) {}
    AsyncSemaphore* sem_ = nullptr;
};

class AsyncSemaphore {
public:
    explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    // Throws operation_aborted when the waiting coroutine is cancelled.
    boost::asio::awaitable<Permit> acquire();
    std::optional<Permit> try_acquire();
    std::size_t available() const;
    std::size_t waiting() const;

    void forget(const std::shared_ptr<Waiter>& w);

private:
    friend class Permit;
    // async_initiate turns the token into a handler, which make_waiter wraps so that initiate can
    // complete it at once or queue it.
    template <class Token>
    auto async_acquire(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) { initiate(make_waiter(std::move(handler))); }, token);
    }
    void initiate(std::shared_ptr<Waiter> w);
    void release_one();

    mutable std::mutex mutex_;
    std::size_t available_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace tessel::runtime
