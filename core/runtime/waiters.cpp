#include "runtime/waiters.hpp"

#include <boost/asio/bind_executor.hpp>

namespace tessel::runtime {

void complete_waiter(const std::shared_ptr<Waiter>& w, boost::system::error_code ec) {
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
