#include "engine/dns_worker.hpp"

#include <exception>
#include <system_error>
#include <thread>

namespace tessel::engine {

bool InFlightQueries::try_take() {
    auto n = count_.load(std::memory_order_acquire);
    while (n < kLimit) {
        if (count_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
}

void InFlightQueries::give_back() {
    count_.fetch_sub(1, std::memory_order_acq_rel);
}

bool start_worker(const WorkerContext& ctx, ReplySender sender, std::string_view kind, WorkerBody body) {
    try {
        // The sender lives in the closure, so it is released only after the slot is given back:
        // a receiver that sees the channel disconnect sees the slots free too.
        std::thread([in_flight = ctx.in_flight, sender = std::move(sender), kind,
                     body = std::move(body)]() mutable {
            if (!in_flight->try_take()) return;
            std::optional<UpstreamResult> outcome;
            try {
                outcome = body(sender);
            } catch (const std::exception&) {
                outcome = std::unexpected(UpstreamFailure::Failed);
            }
            if (outcome) sender.send(UpstreamReply{std::move(*outcome), kind});
            in_flight->give_back();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace tessel::engine
