/*
 * Answers account questions purely from the state and clock reading passed in, keeping nothing
 * between calls.
 */
#include "shell/screens/account_predicates.hpp"

namespace brenlow::shell::screens {

bool isTrialAccount(const account::AccountState& state) {
    return state.kind == account::AccountKind::trial;
}

bool needsLogin(const account::AccountState& state) {
    return !state.signedIn || isTrialAccount(state);
}

bool isExpiryReached(std::optional<qint64> expiredAt, qint64 nowMs) {
    // Seconds become milliseconds before the comparison: expiry 100 is reached at nowMs 100000,
    // not at 99999.
    return expiredAt && *expiredAt >= 1 && nowMs >= *expiredAt * 1000;
}

bool isSubscriptionExpired(const account::AccountState& state, qint64 nowMs) {
    return isExpiryReached(state.expiredAt, nowMs);
}

}  // namespace brenlow::shell::screens
