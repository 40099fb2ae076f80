/*
 * Grants shared or exclusive access to coroutines in arrival order. A request is granted at once
 * if nothing conflicts and nobody queues, otherwise it waits in `waiters_`; each release, and each
 * waiter forgotten, runs `grant_locked` to admit whoever can go next. The grant itself updates
 * `readers_` or `writer_` under `mutex_`, before the waiter is completed, so the guard only takes
 * over a hold already counted and gives it back once.
 */
#include "runtime/rwlock.hpp"

#include <algorithm>

#include <boost/asio/use_awaitable.hpp>

namespace tessel::runtime {

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& o) noexcept {
    if (this != &o) {
        unlock();
        lock_ = std::exchange(o.lock_, nullptr);
    }
    return *this;
}

void AsyncRwLock::ReadGuard::unlock() {
    // Emptying `lock_` first makes a second unlock, or the destructor after an explicit one, do
    // nothing.
    if (auto* l = std::exchange(lock_, nullptr)) l->release_read();
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& o) noexcept {
    if (this != &o) {
        unlock();
        lock_ = std::exchange(o.lock_, nullptr);
    }
    return *this;
}

void AsyncRwLock::WriteGuard::unlock() {
    if (auto* l = std::exchange(lock_, nullptr)) l->release_write();
}

boost::asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
    co_await async_lock(kRead, boost::asio::use_awaitable);
    co_return ReadGuard(this);
}

boost::asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
    co_await async_lock(kWrite, boost::asio::use_awaitable);
    co_return WriteGuard(this);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
    std::lock_guard lock(mutex_);
    // Even a queue holding only readers refuses, so this call never overtakes a waiter.
    if (writer_ || !waiters_.empty()) return std::nullopt;
    ++readers_;
    return ReadGuard(this);
}

// Takes no lock itself, so the caller must hold `mutex_`.
void AsyncRwLock::forget(const std::shared_ptr<Waiter>& w) {
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
    // A cancelled writer at the head may have been holding back readers behind it.
    auto ready = grant_locked();
    for (auto& r : ready) complete_waiter(r, {});
}

void AsyncRwLock::initiate(std::shared_ptr<Waiter> w) {
    const int tag = w->tag;
    std::unique_lock lock(mutex_);
    bool now = waiters_.empty() && !writer_ && (tag == kRead || readers_ == 0);
    if (now) {
        if (tag == kRead)
            ++readers_;
        else
            writer_ = true;
        lock.unlock();
        w->claim();
        complete_waiter(w, {});
        return;
    }
    waiters_.push_back(w);
    attach_cancellation(w, mutex_, this);
}

// Admits from the head until a conflict. With no holder and the queue read, read, write, read, it
// grants two readers and stops at the writer with `readers_` at 2; the last read stays behind it.
std::deque<std::shared_ptr<Waiter>> AsyncRwLock::grant_locked() {
    std::deque<std::shared_ptr<Waiter>> ready;
    while (!waiters_.empty() && !writer_) {
        auto& head = waiters_.front();
        if (head->tag == kWrite && readers_ > 0) break;
        auto w = std::move(head);
        waiters_.pop_front();
        // A waiter that can't be claimed leaves the queue without being counted, since no guard
        // would ever release it.
        if (!w->claim()) continue;
        if (w->tag == kWrite) {
            writer_ = true;
        } else {
            ++readers_;
        }
        ready.push_back(std::move(w));
    }
    return ready;
}

void AsyncRwLock::release_read() {
    // Declared outside the block so that the waiters outlive the lock and are completed after it
    // is released.
    std::deque<std::shared_ptr<Waiter>> ready;
    {
        std::lock_guard lock(mutex_);
        --readers_;
        ready = grant_locked();
    }
    for (auto& w : ready) complete_waiter(w, {});
}

void AsyncRwLock::release_write() {
    std::deque<std::shared_ptr<Waiter>> ready;
    {
        std::lock_guard lock(mutex_);
        writer_ = false;
        ready = grant_locked();
    }
    for (auto& w : ready) complete_waiter(w, {});
}

}  // namespace tessel::runtime
