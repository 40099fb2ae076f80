/*
 * Hands out a counted set of permits, either at once or by passing a freed one straight to the
 * waiter at the front of the queue. The count and the queue change under one mutex, and waiters
 * are completed after it is dropped. A returned permit raises the count only when no waiter takes
 * it.
 */
#include "runtime/semaphore.hpp"

#include <algorithm>

#include <boost/asio/use_awaitable.hpp>

namespace tessel::runtime {

Permit& Permit::operator=(Permit&& o) noexcept {
    if (this != &o) {
        // The permit already held goes back first; overwriting sem_ would lose it from the count.
        release();
        sem_ = std::exchange(o.sem_, nullptr);
    }
    return *this;
}

void Permit::release() {
    // sem_ is cleared before the call, so a second release does nothing.
    if (auto* s = std::exchange(sem_, nullptr)) s->release_one();
}

boost::asio::awaitable<Permit> AsyncSemaphore::acquire() {
    // A granted waiter receives the permit that its granter handed over (available_ untouched).
    co_await async_acquire(boost::asio::use_awaitable);
    co_return Permit(this);
}

std::optional<Permit> AsyncSemaphore::try_acquire() {
    std::lock_guard lock(mutex_);
    if (available_ == 0 || !waiters_.empty()) return std::nullopt;
    --available_;
    return Permit(this);
}

std::size_t AsyncSemaphore::available() const {
    std::lock_guard lock(mutex_);
    return available_;
}

std::size_t AsyncSemaphore::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

// Takes no lock itself, so the caller must already hold mutex_.
void AsyncSemaphore::forget(const std::shared_ptr<Waiter>& w) {
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
}

void AsyncSemaphore::initiate(std::shared_ptr<Waiter> w) {
    std::unique_lock lock(mutex_);
    if (available_ > 0 && waiters_.empty()) {
        --available_;
        lock.unlock();
        w->claim();
        complete_waiter(w, {});
        return;
    }
    waiters_.push_back(w);
    attach_cancellation(w, mutex_, this);
}

void AsyncSemaphore::release_one() {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(mutex_);
        while (!waiters_.empty()) {
            auto w = std::move(waiters_.front());
            waiters_.pop_front();
            // A waiter whose claim fails is dropped and the next one tried, so the permit is not
            // spent on it.
            if (w->claim()) {
                next = std::move(w);
                break;
            }
        }
        if (!next) ++available_;
    }
    if (next) complete_waiter(next, {});
}

}  // namespace tessel::runtime
