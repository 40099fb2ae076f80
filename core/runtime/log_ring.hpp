#pragma once
// The store of the most recent log lines that the control API hands out (GET /logs).

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::log {

struct LogRingStats {
    std::size_t lines = 0;
    std::size_t bytes = 0;  // sum of the lines' lengths
};

class LogRing {
  public:
    static constexpr std::size_t kCapacity = 1000;

    // Offers one formatted line. Invalid UTF-8 is dropped; trailing line feeds are cut (a
    // carriage return stays); the adapter library's noisy look-up failure never enters. A full
    // ring drops its oldest line.
    void push(std::string_view bytes);
    // Copies of the lines held, oldest first; the ring is unchanged.
    std::vector<std::string> take() const;
    void clear();
    // take and clear under one hold of the lock, so no line pushed in between is lost.
    std::vector<std::string> drain();
    LogRingStats stats() const;

  private:
    mutable std::mutex mu_;
    std::deque<std::string> lines_;
    std::size_t bytes_ = 0;
};

// The process-wide ring: created at first use, never destroyed, so that logging during exit
// stays safe.
LogRing& process_log_ring();

void log_ring_push(std::string_view bytes);
std::vector<std::string> log_ring_take();
void log_ring_clear();
std::vector<std::string> log_ring_drain();
LogRingStats log_ring_stats();

}  // namespace tessel::log
