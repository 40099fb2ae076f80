#pragma once
// Type-erased, thread-safe waiting completion handlers: the building block of the async
// primitives (event, semaphore, read-write lock). A waiter completes exactly once, either by
// its owner (resume) or by per-operation cancellation (operation_aborted).

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

namespace tessel::runtime {

using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

struct Waiter {
    // Built in place: move-assigning an any_completion_handler recurses forever in Boost 1.81.
    Waiter(WaitHandler h, boost::asio::any_io_executor e, int t) : handler(std::move(h)), ex(std::move(e)), tag(t) {}

    std::atomic<bool> claimed{false};
    WaitHandler handler;
    // The handler's own executor, kept as an I/O executor so completions can be posted to it.
    boost::asio::any_io_executor ex;
    // Owner-side payload: what the waiter asked for (e.g. read or write access).
    int tag = 0;

    // Whoever claims first completes the waiter; the loser does nothing.
    bool claim() { return !claimed.exchange(true, std::memory_order_acq_rel); }
};

template <class Handler>
std::shared_ptr<Waiter> make_waiter(Handler&& handler, int tag = 0) {
    boost::asio::any_io_executor ex(boost::asio::get_associated_executor(handler, boost::asio::system_executor()));
    return std::make_shared<Waiter>(WaitHandler(std::forward<Handler>(handler)), std::move(ex), tag);
}

// Posts the waiter's completion to the handler's own executor.
void complete_waiter(const std::shared_ptr<Waiter>& w, boost::system::error_code ec);

// Returns once no complete_waiter call is running on any thread; called by a runtime that is
// being torn down, after its workers stopped.
void wait_for_completions_in_flight();

// Hooks per-operation cancellation: on cancel, `on_cancel(waiter)` runs under the owner's
// lock (the owner removes the waiter from its queue) and the waiter completes with
// operation_aborted, unless the owner already claimed it.
template <class Owner>
void attach_cancellation(const std::shared_ptr<Waiter>& w, std::mutex& mutex, Owner* owner) {
    auto slot = boost::asio::get_associated_cancellation_slot(w->handler);
    if (!slot.is_connected()) return;
    std::weak_ptr<Waiter> weak = w;
    slot.assign([weak, &mutex, owner](boost::asio::cancellation_type type) {
        if (type == boost::asio::cancellation_type::none) return;
        auto w = weak.lock();
        if (!w) return;
        {
            std::lock_guard lock(mutex);
            if (!w->claim()) return;
            owner->forget(w);
        }
        complete_waiter(w, boost::asio::error::operation_aborted);
    });
}

}  // namespace tessel::runtime
