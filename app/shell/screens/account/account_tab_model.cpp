/*
 * Turns the account state into the texts for name, plan and expiry, with a translated fallback
 * where a value is missing or blank, and adapts the connection port and the snack bar for account
 * code. The text functions keep no state, so a caller has to ask again after a change of the
 * account or the language.
 */
#include "shell/screens/account/account_tab_model.hpp"

#include "foundation/app_version.hpp"

namespace brenlow::shell::screens {

using foundation::AppLanguage;
using foundation::ConnectionStatus;

namespace {
QString unknownText(AppLanguage language) {
    return language.pick(QStringLiteral("未知"), QStringLiteral("Unknown"));
}
}  // namespace

QString accountHeaderName(const account::AccountState& state, AppLanguage language) {
    if (const QString m = state.maskedRecoveryEmail.value_or(QString()).trimmed(); !m.isEmpty()) return m;
    if (const QString d = state.displayId.value_or(QString()).trimmed(); !d.isEmpty()) return d;
    return unknownText(language);
}

QString accountPlanText(const account::AccountState& state, AppLanguage language) {
    const QString name = state.planName.value_or(QString()).trimmed();
    if (name.isEmpty()) return unknownText(language);
    const QString shown = language.displaySubscriptionName(name);
    return shown.trimmed().isEmpty() ? unknownText(language) : shown;
}

QString accountExpiryText(const account::AccountState& state, AppLanguage language) {
    if (!state.expiredAt) return language.pick(QStringLiteral("不限"), QStringLiteral("Unlimited"));
    // A missing expiry means no limit, but one that is set and gives no text reads as unknown, so
    // it can't pass for an unlimited plan.
    return foundation::formatExpiry(*state.expiredAt).value_or(unknownText(language));
}

QString accountFooterText() {
    return QStringLiteral("Brenlow v") + QLatin1StringView(foundation::kAppVersion);
}

account::ConnectionHooks accountConnectionHooks(ConnectionPort& connection) {
    // Both hooks hold the port by reference, so it must outlive them; the status is read at the
    // call, not when the hooks are made.
    return account::ConnectionHooks{
        .connectingOrConnected =
            [&connection] {
                const ConnectionStatus s = connection.connectionState().status;
                return s == ConnectionStatus::connecting || s == ConnectionStatus::connected;
            },
        .disconnect = [&connection] { return connection.disconnect(); },
    };
}

void showAccountToast(const ShellContext& shell, const QString& text) {
    if (text.trimmed().isEmpty()) return;
    shell.snack(text, kAccountToastMs);
}

}  // namespace brenlow::shell::screens
