/*
 * Chooses the action from a failure count that the caller keeps and passes in again each time.
 */
#include "failure_policy.hpp"

#include <algorithm>

namespace platform {

ScAction record_failure(const FailureActions& actions, FailureCounter& counter, std::int64_t now_ms,
                        std::int64_t reset_ms) {
    if (counter.count > 0 && reset_ms >= 0 && now_ms - counter.last_failure_ms > reset_ms) counter.count = 0;
    // Stops at the maximum, since wrapping to 0 would make the index below underflow.
    if (counter.count < UINT32_MAX) ++counter.count;
    counter.last_failure_ms = now_ms;
    if (actions.actions.empty()) return {};
    // Failures past the end repeat the last action: with three actions, the fifth failure takes
    // index 2.
    std::size_t index = std::min<std::size_t>(counter.count, actions.actions.size()) - 1;
    return actions.actions[index];
}

std::int64_t reset_period_ms(const FailureActions& actions, double scale) {
    if (actions.reset_period_s == kInfinite) return -1;
    return static_cast<std::int64_t>(static_cast<double>(actions.reset_period_s) * 1000.0 * scale);
}

}  // namespace platform
