#include "runtime/waiters.hpp"

#include <thread>

#include <boost/asio/bind_executor.hpp>

namespace tessel::runtime {
namespace {

// Completions being posted right now. A post from a foreign thread can still hold a copy of the
// handler's executor (a strand) for a moment after the handler ran; a runtime being torn down
// waits for these, so that last copy never outlives its io_context.
std::atomic<int> g_posts_in_flight{0};

struct InFlight {
    InFlight() { g_posts_in_flight.fetch_add(1, std::memory_order_seq_cst); }
    ~InFlight() { g_posts_in_flight.fetch_sub(1, std::memory_order_seq_cst); }
};

}  // namespace

void wait_for_completions_in_flight() {
    while (g_posts_in_flight.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

void complete_waiter(const std::shared_ptr<Waiter>& w, boost::system::error_code ec) {
    const InFlight in_flight;  // first in, last out: outlives every local below
    // Move everything tied to the handler's executor into the posted function: the caller may
    // be a foreign thread that outlives the runtime, so nothing of the runtime may die here.
    auto ex = std::move(w->ex);
    WaitHandler handler(std::move(w->handler));
    boost::asio::post(boost::asio::bind_executor(std::move(ex), [h = std::move(handler), ec]() mutable {
        // Clearing the slot happens on the handler's executor, where cancellation is emitted too.
        auto slot = boost::asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        auto run = std::move(h);
        std::move(run)(ec);
    }));
}

}  // namespace tessel::runtime
