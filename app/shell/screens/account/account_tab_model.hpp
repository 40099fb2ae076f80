#pragma once
// What the ACCOUNT tab shows of the account state, and the two hooks it hands on: the account
// notifier's connection hooks over the screens' connection port, and the account toast.
#include <QString>

#include "account/account_notifier.hpp"
#include "account/account_state.hpp"
#include "foundation/language.hpp"
#include "shell/screens/connection_port.hpp"
#include "shell/screens/shell_context.hpp"

namespace brenlow::shell::screens {

inline constexpr qint64 kAccountToastMs = 2000;

// The masked recovery address, else the display id, else "Unknown".
QString accountHeaderName(const account::AccountState& state, foundation::AppLanguage language);
// The plan's shown name, "Unknown" without one.
QString accountPlanText(const account::AccountState& state, foundation::AppLanguage language);
// The local end date and time, "Unlimited" without an expiry.
QString accountExpiryText(const account::AccountState& state, foundation::AppLanguage language);
QString accountFooterText();

// Logout and cancellation stop a connection that runs or is still being made: the disconnect
// raises the connect epoch, so a connect under way never completes for a signed-out user.
account::ConnectionHooks accountConnectionHooks(ConnectionPort& connection);

// A snack bar of 2 s at the bottom of the window; nothing for a blank text.
void showAccountToast(const ShellContext& shell, const QString& text);

}  // namespace brenlow::shell::screens
