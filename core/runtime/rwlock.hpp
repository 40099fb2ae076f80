#pragma once
// An async read-write lock. Fair: once a writer waits, later readers queue behind it, so a
// stream of readers cannot starve a writer.

#include <cstddef>
#include <deque>
#include <optional>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/waiters.hpp"

namespace tessel::runtime {

class AsyncRwLock {
public:
    class ReadGuard {
    public:
        ReadGuard() = default;
        ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        ReadGuard& operator=(ReadGuard&& o) noexcept;
        ~ReadGuard() { unlock(); }
        void unlock();

    private:
        friend class AsyncRwLock;
        explicit ReadGuard(AsyncRwLock* l) : lock_(l) {}
        AsyncRwLock* lock_ = nullptr;
    };
    class WriteGuard {
    public:
        WriteGuard() = default;
        WriteGuard(WriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        WriteGuard& operator=(WriteGuard&& o) noexcept;
        ~WriteGuard() { unlock(); }
        void unlock();

    private:
        friend class AsyncRwLock;
        explicit WriteGuard(AsyncRwLock* l) : lock_(l) {}
        AsyncRwLock* lock_ = nullptr;
    };

    AsyncRwLock() = default;
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    boost::asio::awaitable<ReadGuard> read();
    boost::asio::awaitable<WriteGuard> write();
    // The read side only when it is free now: no writer holds it and none waits for it.
    std::optional<ReadGuard> try_read();

    void forget(const std::shared_ptr<Waiter>& w);

private:
    static constexpr int kRead = 0;
    static constexpr int kWrite = 1;

    template <class Token>
    auto async_lock(int tag, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this, tag](auto handler) { initiate(make_waiter(std::move(handler), tag)); }, token);
    }
    void initiate(std::shared_ptr<Waiter> w);
    void release_read();
    void release_write();
    // Grants queued waiters that can run now; returns them for completion outside the lock.
    std::deque<std::shared_ptr<Waiter>> grant_locked();

    std::mutex mutex_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace tessel::runtime
