/*
 * Implements a first-come lock whose single queue holds both blocked threads and suspended
 * coroutines. While anyone waits, unlock() hands ownership over without clearing held_, so a
 * newcomer cannot slip in between; held_ is cleared only once the queue has run empty.
 */
#include "engine/name_lock.hpp"

#include <algorithm>

#include <boost/asio/use_awaitable.hpp>

namespace tessel::engine {

void NameLock::lock() {
    std::unique_lock lock(mutex_);
    if (!held_ && queue_.empty()) {
        held_ = true;
        return;
    }
    // Lives on this thread's stack; the queued pointer stays valid because lock() cannot return
    // before unlock() has dequeued it and set granted.
    Blocked me;
    queue_.emplace_back(&me);
    granted_.wait(lock, [&] { return me.granted; });
}

bool NameLock::try_lock() {
    std::lock_guard lock(mutex_);
    if (held_ || !queue_.empty()) return false;
    held_ = true;
    return true;
}

void NameLock::unlock() {
    std::shared_ptr<runtime::Waiter> next;
    {
        std::lock_guard lock(mutex_);
        // Ownership passes straight to the first waiter; held_ stays set.
        while (!queue_.empty()) {
            auto front = std::move(queue_.front());
            queue_.pop_front();
            if (auto* blocked = std::get_if<Blocked*>(&front)) {
                (*blocked)->granted = true;
                // All blocked threads share one condition variable, so each must wake to check its
                // own flag; waking just one could pick the wrong thread.
                granted_.notify_all();
                return;
            }
            auto w = std::get<std::shared_ptr<runtime::Waiter>>(std::move(front));
            // A waiter that cannot be claimed is dropped and the next in line is tried.
            if (w->claim()) {
                next = std::move(w);
                break;
            }
        }
        if (!next) held_ = false;
    }
    // Completed after the mutex is released, so a resumed coroutine may use this lock again.
    if (next) runtime::complete_waiter(next, {});
}

boost::asio::awaitable<void> NameLock::async_lock() {
    co_await async_acquire(boost::asio::use_awaitable);
}

bool NameLock::is_locked() const {
    std::lock_guard lock(mutex_);
    return held_;
}

void NameLock::forget(const std::shared_ptr<runtime::Waiter>& w) {
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                [&](const auto& entry) {
                                    const auto* p = std::get_if<std::shared_ptr<runtime::Waiter>>(&entry);
                                    return p && *p == w;
                                }),
                 queue_.end());
}

void NameLock::initiate(std::shared_ptr<runtime::Waiter> w) {
    std::unique_lock lock(mutex_);
    if (!held_ && queue_.empty()) {
        held_ = true;
        lock.unlock();
        w->claim();
        runtime::complete_waiter(w, {});
        return;
    }
    queue_.emplace_back(w);
    // Still under mutex_, so no unlock() can dequeue the waiter before its cancellation is
    // attached.
    runtime::attach_cancellation(w, mutex_, this);
}

}  // namespace tessel::engine
