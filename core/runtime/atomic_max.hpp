#pragma once
// The largest value seen, kept in an atomic that concurrent writers raise.

#include <atomic>
#include <cstdint>

namespace tessel::runtime {

// Raises `slot` to `value` when it is lower.
inline void raise_to(std::atomic<std::uint64_t>& slot, std::uint64_t value) {
    auto seen = slot.load(std::memory_order_relaxed);
    while (seen < value && !slot.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

}  // namespace tessel::runtime
