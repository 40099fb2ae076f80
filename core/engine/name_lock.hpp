#pragma once
// The per-name lock of host-name resolutions: a plain mutual-exclusion lock that plain threads
// take by blocking and coroutines by suspending, handed over in arrival order. The server-name
// task (on the blocking pool) and the domestic control-address collection (a coroutine) share
// one lock per name, so a second resolution of a name waits for the first and takes its answer.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <variant>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/waiters.hpp"

namespace tessel::engine {

class NameLock {
  public:
    NameLock() = default;
    NameLock(const NameLock&) = delete;
    NameLock& operator=(const NameLock&) = delete;

    // Lockable, so std::unique_lock works with it.
    void lock();
    bool try_lock();
    void unlock();

    // Throws operation_aborted when the waiting coroutine is cancelled; it then does not hold
    // the lock.
    boost::asio::awaitable<void> async_lock();

    bool is_locked() const;

    // For the cancellation of a waiting coroutine; the lock's mutex is held.
    void forget(const std::shared_ptr<runtime::Waiter>& w);

  private:
    struct Blocked {
        bool granted = false;
    };
    template <class Token>
    auto async_acquire(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) { initiate(runtime::make_waiter(std::move(handler))); }, token);
    }
    void initiate(std::shared_ptr<runtime::Waiter> w);

    mutable std::mutex mutex_;
    std::condition_variable granted_;
    bool held_ = false;
    std::deque<std::variant<Blocked*, std::shared_ptr<runtime::Waiter>>> queue_;
};

// Releases an async_lock()-taken lock when the holder's scope ends, cancellation included.
class NameLockHold {
  public:
    explicit NameLockHold(std::shared_ptr<NameLock> lock) : lock_(std::move(lock)) {}
    NameLockHold(const NameLockHold&) = delete;
    NameLockHold& operator=(const NameLockHold&) = delete;
    ~NameLockHold() {
        if (lock_) lock_->unlock();
    }

  private:
    std::shared_ptr<NameLock> lock_;
};

}  // namespace tessel::engine
