#pragma once
// The signed-in session across restarts: the token and Authorization value as secrets, the saved
// e-mail, name and kind as preferences. Stateless over the preference and secret stores.
#include <QString>
#include <expected>
#include <optional>

#include "account/account_state.hpp"
#include "foundation/preference_store.hpp"
#include "platform/secret_store.hpp"

namespace brenlow::account {

// The reply of sign-in and registration, and the form of a saved session.
struct AuthResult {
    QString token;
    QString authData;
    std::optional<QString> email;
    AccountKind kind = AccountKind::account;
    std::optional<QString> displayId;
    bool hasRecoveryEmail = false;
    std::optional<QString> maskedRecoveryEmail;
};

// A failure the caller decides on by kind, never by its text.
struct AccountError {
    enum class Kind { notLoggedIn, sessionExpired, request, other };
    Kind kind = Kind::other;
    QString message;  // already in the user's language
};

class SessionStore {
  public:
    SessionStore(foundation::PreferenceStore& prefs, platform::SecretStore& secrets, AccountDomains domains)
        : prefs_(prefs), secrets_(secrets), domains_(std::move(domains)) {}

    void saveSession(AccountKind kind, const QString& authData, const std::optional<QString>& displayId,
                     const std::optional<QString>& email, const QString& token);
    // Removes the session, the saved account values, the cached subscription with its grant link
    // and the selection caches.
    void clearSession();
    void clearSessionToken();
    std::optional<QString> readSessionToken();
    std::optional<QString> readSavedEmail() const;
    AccountKind readSavedAccountKind(const std::optional<QString>& email) const;
    std::optional<AuthResult> loadSavedSession();
    // The trimmed Authorization value, or "Please log in first" in the system's language.
    std::expected<QString, AccountError> requireAuthData();
    void suppressTrialAutoProvision();
    bool isPrivacyNoticePending() const;

    const AccountDomains& domains() const { return domains_; }

  private:
    foundation::PreferenceStore& prefs_;
    platform::SecretStore& secrets_;
    AccountDomains domains_;
};

}  // namespace brenlow::account
