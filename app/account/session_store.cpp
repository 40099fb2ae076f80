/*
 * Saves, reads and removes the signed-in session, split over two stores: the token and the
 * Authorization value go through SecureValues, while e-mail, display id, kind and the trial marks
 * are plain preferences. loadSavedSession builds a session only when both secrets are non-empty
 * after trimming, then works out the kind first, because the display id depends on it. Nothing is
 * cached in the object, so a read sees what the stores hold at that moment.
 */
#include "account/session_store.hpp"

#include "foundation/secure_values.hpp"

namespace brenlow::account {

namespace {
const QString kToken = QStringLiteral("secure_token");
const QString kAuth = QStringLiteral("secure_auth_data");
const QString kEmail = QStringLiteral("saved_account_email");
const QString kDisplayId = QStringLiteral("saved_account_display_id_v2");
const QString kKind = QStringLiteral("saved_account_kind_v2");
const QString kGhost = QStringLiteral("saved_is_ghost_account");
const QString kSuppressed = QStringLiteral("trial_auto_provision_suppressed_v1");

std::optional<QString> trimmedOrNone(const std::optional<QString>& v) {
    if (!v) return std::nullopt;
    QString t = v->trimmed();
    if (t.isEmpty()) return std::nullopt;
    return t;
}
}  // namespace

void SessionStore::saveSession(AccountKind kind, const QString& authData, const std::optional<QString>& displayId,
                               const std::optional<QString>& email, const QString& token) {
    foundation::SecureValues secure(prefs_, secrets_);
    secure.write(kToken, token);
    secure.write(kAuth, authData);
    // The else branches remove the old value; without them an account saved without an e-mail or
    // display id would show those of the account before it.
    if (auto e = trimmedOrNone(email))
        prefs_.setString(kEmail, *e);
    else
        prefs_.remove(kEmail);
    if (auto d = trimmedOrNone(displayId))
        prefs_.setString(kDisplayId, *d);
    else
        prefs_.remove(kDisplayId);
    // The kind is stored twice, as a flag and as a text, and readSavedAccountKind passes both to
    // accountKindOf, so the two must be written together and agree.
    prefs_.setBool(kGhost, kind == AccountKind::trial);
    prefs_.setString(kKind, kind == AccountKind::trial ? QStringLiteral("trial") : QStringLiteral("account"));
    // Saving a session of either kind lifts the mark set by suppressTrialAutoProvision.
    prefs_.remove(kSuppressed);
}

void SessionStore::clearSession() {
    foundation::SecureValues secure(prefs_, secrets_);
    secure.remove(kToken);
    secure.remove(kAuth);
    secure.remove(QStringLiteral("secure_sub_config_cache_v1"));
    // The grant link carries the session token: it goes with the session.
    secure.remove(QStringLiteral("last_subscribe_grant_url"));
    // The first four keys repeat constants from the top of the file, so a renamed constant must be
    // changed here too or its value outlives the session. The trial suppression mark is not in the
    // list and stays until the next saveSession.
    for (const char* key : {"saved_account_email", "saved_is_ghost_account", "saved_account_kind_v2",
                            "saved_account_display_id_v2", "saved_account_login_id_v2", "sub_config_cache_at_ms_v1",
                            "fast_path_winner_tag_v2", "fast_path_winner_at_ms_v2", "last_selected_node_tag_v1",
                            "last_selected_node_tag_at_ms_v1", "last_subscribe_grant_at_ms",
                            "last_subscribe_grant_account"})
        prefs_.remove(QLatin1String(key));
}

// The Authorization value stays, but loadSavedSession reports no session from here on because it
// needs both secrets.
void SessionStore::clearSessionToken() { foundation::SecureValues(prefs_, secrets_).remove(kToken); }

std::optional<QString> SessionStore::readSessionToken() {
    return foundation::SecureValues(prefs_, secrets_).read(kToken, kToken);
}

std::optional<QString> SessionStore::readSavedEmail() const { return prefs_.getString(kEmail); }

AccountKind SessionStore::readSavedAccountKind(const std::optional<QString>& email) const {
    return accountKindOf(prefs_.getString(kKind), email, prefs_.getBool(kGhost).value_or(false), domains_);
}

std::optional<AuthResult> SessionStore::loadSavedSession() {
    const QString token = readSessionToken().value_or(QString()).trimmed();
    const QString auth = foundation::SecureValues(prefs_, secrets_).readAuthData().value_or(QString()).trimmed();
    if (token.isEmpty() || auth.isEmpty()) return std::nullopt;
    AuthResult r;
    r.token = token;
    r.authData = auth;
    r.email = readSavedEmail();
    r.kind = readSavedAccountKind(r.email);
    r.displayId = displayIdOf(r.kind, prefs_.getString(kDisplayId), r.email, domains_);
    return r;
}

// Looks at the Authorization value alone; a missing token does not make this fail.
std::expected<QString, AccountError> SessionStore::requireAuthData() {
    const QString auth = foundation::SecureValues(prefs_, secrets_).readAuthData().value_or(QString()).trimmed();
    if (!auth.isEmpty()) return auth;
    return std::unexpected(AccountError{AccountError::Kind::notLoggedIn,
                                        foundation::AppLanguage::system().pick(QStringLiteral("请先登录"),
                                                                               QStringLiteral("Please log in first"))});
}

void SessionStore::suppressTrialAutoProvision() { prefs_.setBool(kSuppressed, true); }

// Only a stored true ends the pending state; a missing value and a stored false both count as
// pending.
bool SessionStore::isPrivacyNoticePending() const {
    return prefs_.getBool(QStringLiteral("privacy_notice_acked_v3")) != std::optional<bool>(true);
}

}  // namespace brenlow::account
