/*
 * One mutex guards both the flag and the queue: a wait that finds the flag set completes at once,
 * otherwise it queues until set() takes the whole queue.
 */
#include "runtime/event.hpp"

#include <algorithm>

#include <boost/asio/use_awaitable.hpp>

namespace tessel::runtime {

void Event::set() {
    std::deque<std::shared_ptr<Waiter>> ready;
    {
        std::lock_guard lock(mutex_);
        if (set_) return;
        set_ = true;
        ready.swap(waiters_);
    }
    // Runs without the lock, so a handler may call back into this event; a waiter that cannot be
    // claimed is skipped.
    for (auto& w : ready)
        if (w->claim()) complete_waiter(w, {});
}

bool Event::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

boost::asio::awaitable<void> Event::wait() { co_await async_wait(boost::asio::use_awaitable); }

// Takes no lock itself: the caller must hold mutex_.
void Event::forget(const std::shared_ptr<Waiter>& w) {
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
}

void Event::initiate(std::shared_ptr<Waiter> w) {
    std::unique_lock lock(mutex_);
    if (set_) {
        lock.unlock();
        w->claim();
        complete_waiter(w, {});
        return;
    }
    waiters_.push_back(w);
    attach_cancellation(w, mutex_, this);
}

}  // namespace tessel::runtime
