#pragma once
// Bulk traffic for integration tests: a pseudo-random byte stream per seed, sent and received
// over a socket with its SHA-256 taken on the way, so the two ends compare digests, not bytes.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <thread>

namespace testing_support {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Pattern {
  public:
    explicit Pattern(std::uint64_t seed) : state_(seed) {}
    void fill(std::span<std::uint8_t> out);

  private:
    std::uint64_t next();
    std::uint64_t state_;
};

// One direction of a transfer: how much went through, its digest, and why it stopped early.
struct Leg {
    std::uint64_t bytes = 0;
    Sha256Digest digest{};
    std::string error;
};

// Send and receive timeouts, so a stalled transfer fails instead of hanging the test.
void set_io_limit(int fd, std::chrono::seconds limit);
Leg send_pattern(int fd, std::uint64_t seed, std::uint64_t total);
Leg receive_exactly(int fd, std::uint64_t total);
Sha256Digest pattern_digest(std::uint64_t seed, std::uint64_t total);

// True once `pred` holds within `limit`. The answer is the one seen: a value that moves around its
// bound (a count under load) is not asked a second time to be reported the other way.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace testing_support
