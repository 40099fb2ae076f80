#pragma once
// The warm pool: up to 4 TLS connections opened ahead of dials, oldest first, each used once
// and only while younger than 5 s. Storage is fixed, so entries move without allocating. Not
// locked here: the dialer guards it with its mutex.

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "morph/tls.hpp"

namespace tessel::morph {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kWarmPoolMax = 4;
inline constexpr std::chrono::seconds kWarmEntryMaxAge{5};

struct WarmEntry {
    // Handshake completed, nothing sent; resetting it closes the connection silently.
    std::unique_ptr<TlsStream> stream;
    Clock::time_point created{};
};

// Zero when `created` lies in the future.
std::chrono::milliseconds entry_age(Clock::time_point created, Clock::time_point now);
// Fresh while below 5 s; from 5.000 s on stale.
bool is_fresh(Clock::time_point created, Clock::time_point now);

class WarmPool {
  public:
    struct Taken {
        std::optional<WarmEntry> entry;
        std::optional<std::chrono::milliseconds> entry_age;
        // Ages of the stale entries dropped (and closed) on the way to it, oldest first.
        std::array<std::chrono::milliseconds, kWarmPoolMax> stale_ages{};
        std::size_t stale_count = 0;
    };

    std::size_t size() const { return count_; }
    bool full() const { return count_ == kWarmPoolMax; }

    // Appends as the newest; false (and `entry` untouched) when the pool is full.
    bool push(WarmEntry& entry);
    // Removes entries from the front: stale ones are closed, the first fresh one is taken.
    Taken take(Clock::time_point now);
    // Closes every stale entry wherever it stands; the rest keep their order. Returns how many.
    std::size_t prune(Clock::time_point now);
    // Closes everything; returns how many there were.
    std::size_t clear();
    // Creation instants front to back (for inspection).
    std::array<Clock::time_point, kWarmPoolMax> created_order() const;

  private:
    WarmEntry& at(std::size_t i) { return slots_[(head_ + i) % kWarmPoolMax]; }
    const WarmEntry& at(std::size_t i) const { return slots_[(head_ + i) % kWarmPoolMax]; }
    WarmEntry pop_front();

    std::array<WarmEntry, kWarmPoolMax> slots_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace tessel::morph
