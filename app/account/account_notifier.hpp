#pragma once
// The holder and only writer of the app's one account state: start-up initialisation, refresh of
// the user record, sign-in, registration, password reset, cancellation and logout, each published
// as new states with status lines in the user's language. Trial sessions are never used here: a
// saved one is cleared and the user signs in with a regular account.
#include <QObject>
#include <functional>
#include <optional>

#include "account/account_service.hpp"
#include "account/account_state.hpp"
#include "account/session_store.hpp"
#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "foundation/task.hpp"

namespace brenlow::account {

// What the notifier needs of the connection: whether a connection runs or is being made, and a
// disconnect that stops it (and makes any running connect stale).
struct ConnectionHooks {
    std::function<bool()> connectingOrConnected;
    std::function<foundation::Task<void>()> disconnect;
};

class AccountNotifier : public QObject {
    Q_OBJECT
  public:
    AccountNotifier(AccountService& service, SessionStore& sessions, DeviceIdService& devices, foundation::Clock& clock,
                    foundation::LogService& log, ConnectionHooks connection,
                    std::function<std::optional<QString>()> clipboardText);

    const AccountState& state() const { return state_; }

    foundation::Task<void> initAccount(bool force = false);
    foundation::Task<void> refreshAccount(bool force = false);
    foundation::Task<AccountResult<void>> login(QString email, QString password);
    foundation::Task<AccountResult<void>> registerAccount(QString email, QString emailCode,
                                                          std::optional<QString> inviteText, QString password);
    foundation::Task<AccountResult<void>> resetPassword(QString emailCode, QString email, QString password);
    foundation::Task<AccountResult<void>> sendEmailCode(QString email);
    foundation::Task<AccountResult<void>> cancelAccount(QString email, QString password);
    foundation::Task<void> logout();

    static bool isTrialAllowedOnPlatform() { return false; }
    bool isTrialSessionUsable() const;
    // True when it cleared a saved trial session (the connect flow then asks for a sign-in).
    foundation::Task<bool> rejectTrialSession();
    std::optional<AuthResult> clearTrialSession(std::optional<AuthResult> session);

    // The invite code of an install link on the clipboard, kept for a later registration.
    std::optional<QString> pickUpPendingInviteCode();

  signals:
    void stateChanged(const brenlow::account::AccountState& state);

  private:
    void publish(AccountState next);
    // The first publish of an operation that holds the account busy.
    void beginBusy(const char* zh, const char* en);
    AccountState failed(const AccountError& error, const QString& zh, const QString& en) const;
    QString pick(const char* zh, const char* en) const;
    void applyAuth(AccountState& s, const AuthResult& r) const;

    AccountService& service_;
    SessionStore& sessions_;
    DeviceIdService& devices_;
    foundation::Clock& clock_;
    foundation::LogService& log_;
    ConnectionHooks connection_;
    std::function<std::optional<QString>()> clipboardText_;
    AccountState state_;
    qint64 lastRefreshMs_ = 0;
    bool hasRefreshed_ = false;
};

}  // namespace brenlow::account
