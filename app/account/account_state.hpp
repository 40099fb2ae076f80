#pragma once
// The one account state every screen watches, and the pure rules around it: which accounts are
// trial accounts, which name an account shows, and the lenient integer reading of reply fields.
#include <QString>
#include <QtGlobal>
#include <boost/json/value.hpp>
#include <optional>

#include "foundation/language.hpp"

namespace brenlow::account {

using foundation::AccountKind;

enum class AccountStatus { idle, loading, ready, error };

struct AccountState {
    AccountStatus status = AccountStatus::idle;
    bool initialized = false;
    bool busy = false;
    bool signedIn = false;
    AccountKind kind = AccountKind::account;
    std::optional<QString> email;
    std::optional<QString> displayId;
    std::optional<QString> deviceId;
    bool hasRecoveryEmail = false;
    std::optional<QString> maskedRecoveryEmail;
    qint64 usedBytes = 0;
    qint64 totalBytes = 0;
    std::optional<qint64> expiredAt;    // Unix seconds
    std::optional<qint64> nextResetAt;  // Unix seconds
    std::optional<QString> planName;
    qint64 speedLimit = 0;
    qint64 speedLimitExceeded = 0;
    QString message;
    std::optional<QString> error;

    // What logout, cancellation and a rejected refresh publish: a fresh record that keeps only
    // the device identifier.
    static AccountState signedOut(const AccountState& current);
    bool operator==(const AccountState&) const = default;
};

// The domains the service gives its generated accounts: trial accounts are "ghost_...@" the trial
// domain; generated regular accounts use one of two sub-domains and show the part before the at.
struct AccountDomains {
    QString trialDomain;
    QString generatedSubdomain1;
    QString generatedSubdomain2;
    // BRENLOW_TRIAL_EMAIL_DOMAIN, BRENLOW_GENERATED_EMAIL_DOMAINS ("a,b"), else the built-in values.
    static AccountDomains fromEnvironment();
};

AccountKind accountKindOf(const std::optional<QString>& kindText, const std::optional<QString>& userName,
                          bool ghost, const AccountDomains& domains);
std::optional<QString> displayIdOf(AccountKind kind, const std::optional<QString>& displayId,
                                   const std::optional<QString>& email, const AccountDomains& domains);

// An integer as it is, another number truncated, any other value read as integer text (0 when
// that fails; a missing value is 0).
qint64 intOf(const boost::json::value* value);
std::optional<qint64> positiveIntOrNull(const boost::json::value* value);

QString accountStatusName(AccountStatus status);

}  // namespace brenlow::account
