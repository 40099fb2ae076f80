#pragma once
// The frame every upstream query of the resolver runs in: its own short-lived, detached thread
// that takes one of the process's 16 in-flight slots, queries, reports on its channel and gives
// the slot back. A worker that finds every slot taken ends at once without querying.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/dns_channel.hpp"

namespace tessel::engine {

class InFlightQueries {
  public:
    static constexpr std::uint64_t kLimit = 16;

    // Takes a slot while fewer than kLimit are taken.
    bool try_take();
    void give_back();
    std::uint64_t current() const { return count_.load(std::memory_order_acquire); }

  private:
    std::atomic<std::uint64_t> count_{0};
};

// What a worker needs of the resolver, copied into the thread so that the thread never refers
// back to the resolver object.
struct WorkerContext {
    std::shared_ptr<InFlightQueries> in_flight;
    std::uint32_t ifindex = 0;  // interface for the worker's sockets, 0 for none
};

// Runs the worker's query once it holds a slot. It calls sender.note_query() before anything
// goes upstream, and gives the outcome to send, or none to send nothing.
using WorkerBody = std::function<std::optional<UpstreamResult>(ReplySender& sender)>;

// Starts one worker; false when the system refuses the thread (the sender is then released
// as if the worker had ended).
bool start_worker(const WorkerContext& ctx, ReplySender sender, std::string_view kind, WorkerBody body);

}  // namespace tessel::engine
