#pragma once
// Which failure action a service failure takes: the failure count with its reset period.

#include <cstdint>

#include "platform/service_manager.hpp"

namespace platform {

struct FailureCounter {
    std::uint32_t count = 0;
    std::int64_t last_failure_ms = 0;  // wall clock; 0 before the first failure

    bool operator==(const FailureCounter&) const = default;
};

// Counts a failure at `now_ms` and gives the action it takes. The count starts again from zero
// when more than `reset_ms` passed since the previous failure (reset_ms < 0: never).
ScAction record_failure(const FailureActions& actions, FailureCounter& counter, std::int64_t now_ms,
                        std::int64_t reset_ms);

// The reset period of `actions` in milliseconds, scaled; -1 when it never resets.
std::int64_t reset_period_ms(const FailureActions& actions, double scale);

}  // namespace platform
