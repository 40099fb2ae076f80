#pragma once
// The app's client of the account side of the backend: sign-in, registration, e-mail codes,
// password reset, cancellation, the user record, the guest configuration's whitelist and invite
// reward, and the invite code a fresh installation brought along. Sign-in and registration
// store the session they get.
#include <QString>
#include <optional>

#include "account/account_state.hpp"
#include "account/device_id.hpp"
#include "account/input_rules.hpp"
#include "account/panel_request.hpp"
#include "account/session_store.hpp"
#include "foundation/clock.hpp"

namespace brenlow::account {

struct UserInfo {
    QString email;
    AccountKind kind = AccountKind::account;
    std::optional<QString> displayId;
    bool hasRecoveryEmail = false;
    std::optional<QString> maskedRecoveryEmail;
    qint64 usedBytes = 0;
    qint64 totalBytes = 0;
    std::optional<qint64> expiredAt;
    std::optional<qint64> nextResetAt;
    std::optional<QString> planName;
    qint64 speedLimit = 0;
    qint64 speedLimitExceeded = 0;
};

template <class T>
using AccountResult = std::expected<T, AccountError>;

std::expected<AuthResult, AccountError> parseAuthResult(const boost::json::object& data, const QString& typedEmail,
                                                        const AccountDomains& domains);
UserInfo parseUserInfo(const boost::json::object& data, const AccountDomains& domains);

class AccountService {
  public:
    // `guestSender` reads the public guest configuration (the platform's standard trust store, 8 s).
    AccountService(PanelService& panel, SessionStore& sessions, DeviceIdService& devices, foundation::Clock& clock,
                   foundation::LogService& log, Sender guestSender);

    foundation::Task<AccountResult<AuthResult>> login(QString email, QString password);
    foundation::Task<AccountResult<AuthResult>> registerAccount(QString email, QString emailCode, QString inviteText,
                                                                QString password);
    foundation::Task<AccountResult<void>> sendEmailCode(QString email);
    foundation::Task<AccountResult<void>> resetPassword(QString emailCode, QString email, QString password);
    foundation::Task<AccountResult<void>> cancelAccount(QString email, QString password);
    foundation::Task<AccountResult<UserInfo>> fetchUserInfo();
    foundation::Task<EmailWhitelist> fetchEmailWhitelist();
    foundation::Task<InviteConfig> fetchInviteConfig();
    // The first valid code (six lower-case letters or digits) of the user's invite list, or none.
    foundation::Task<AccountResult<std::optional<QString>>> fetchInviteCode(QString authorization);
    // The stored session's invite code, made on the service when the list has none.
    foundation::Task<AccountResult<std::optional<QString>>> ensureInviteCode();

    static QString platformName() { return QStringLiteral("windows"); }

    // The invite code a fresh installation brought: kept until a registration uses it.
    void storePendingInviteCode(const QString& text);
    std::optional<QString> readPendingInviteCode() const;
    bool isPendingInviteCodeLocked() const;
    void clearPendingInviteCode();

  private:
    foundation::Task<AccountResult<void>> postExpectingNothing(QString path, boost::json::object body,
                                                               std::optional<QString> authorization);
    PanelService& panel_;
    SessionStore& sessions_;
    DeviceIdService& devices_;
    foundation::Clock& clock_;
    foundation::LogService& log_;
    Sender guestSender_;
    std::optional<EmailWhitelist> whitelist_;
    qint64 whitelistAt_ = 0;
    std::optional<InviteConfig> invite_;
    qint64 inviteAt_ = 0;
};

}  // namespace brenlow::account
