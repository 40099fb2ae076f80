#include "runtime/waiters.hpp"

#include <boost/asio/dispatch.hpp>

namespace tessel::runtime {

void complete_waiter(const std::shared_ptr<Waiter>& w, boost::system::error_code ec) {
    // Clearing the slot happens on the handler's executor, where cancellation is emitted too.
    boost::asio::post(w->ex, [w, ec]() mutable {
        auto slot = boost::asio::get_associated_cancellation_slot(w->handler);
        if (slot.is_connected()) slot.clear();
        auto h = std::move(w->handler);
        std::move(h)(ec);
    });
}

}  // namespace tessel::runtime
