#pragma once
// The two account questions the shell's screens ask: does the user still have to sign in, and has
// the subscription run out.
#include <QtGlobal>

#include <optional>

#include "account/account_state.hpp"

namespace brenlow::shell::screens {

// Trial sign-ins are never accepted here, so a signed-in trial still needs a login.
bool isTrialAccount(const account::AccountState& state);
bool needsLogin(const account::AccountState& state);
// The one expiry rule of every screen: the subscription has run out from its expiry second on
// (`expiredAt`, Unix seconds); a missing expiry, or one below 1, never runs out.
bool isExpiryReached(std::optional<qint64> expiredAt, qint64 nowMs);
bool isSubscriptionExpired(const account::AccountState& state, qint64 nowMs);

}  // namespace brenlow::shell::screens
