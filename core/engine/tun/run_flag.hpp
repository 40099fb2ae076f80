#pragma once
// The running flag of one TUN engine run, shared by the engine, the pump, the writer and
// TUN_RUN_FLAG. Clearing it is the stop request for the whole data path; what waits for
// something else meanwhile (the writer waiting for a packet) registers a wake-up that the clear
// calls, so a stop never depends on one more packet arriving.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace tessel::engine::tun {

class RunFlag {
  public:
    explicit RunFlag(bool running = true) : running_(running) {}
    RunFlag(const RunFlag&) = delete;
    RunFlag& operator=(const RunFlag&) = delete;

    bool is_set() const noexcept { return running_.load(std::memory_order_acquire); }

    // Stores false, then calls every registered wake-up (under the flag's lock, so a wake-up
    // never runs after its removal returned).
    void clear();

    using WakeId = std::uint64_t;
    // A wake-up for clear(); called at once when the flag is already clear.
    WakeId on_clear(std::function<void()> wake);
    void remove(WakeId id);

  private:
    std::atomic<bool> running_;
    std::mutex mu_;
    WakeId next_id_ = 1;
    std::vector<std::pair<WakeId, std::function<void()>>> wakes_;
};

}  // namespace tessel::engine::tun
