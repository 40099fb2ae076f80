/*
 * Requests are built as JSON bodies, sent through the panel service and parsed into plain values,
 * and a failure comes back as an AccountError. Login and registration save the session before they
 * return. Cancellation, the user record and the invite code then take their authorization from
 * that store and fail without a request when it has none. The two guest readers ask the same path
 * through their own sender, keep separate caches, and answer with defaults instead of an error. A
 * pending invite code is held in the preferences until it is cleared.
 */
#include "account/account_service.hpp"

#include <QRegularExpression>
#include <boost/json/serialize.hpp>

#include "account/order_request.hpp"

namespace brenlow::account {

namespace json = boost::json;
using foundation::AppLanguage;
using foundation::Task;

namespace {

// Five minutes, used by both guest caches.
constexpr qint64 kGuestCacheMs = 300000;

// A missing member and a JSON null both give no value. A value that is not a string is returned as
// its JSON text, so the number 42 reads as "42" and an id may arrive in either form.
std::optional<QString> textMember(const json::object& o, const char* key) {
    const auto* v = o.if_contains(key);
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_string()) return QString::fromUtf8(v->get_string().data(), static_cast<qsizetype>(v->get_string().size()));
    return QString::fromStdString(json::serialize(*v));
}

// Only a JSON true counts; the number 1 or the text "true" gives false.
bool isTrue(const json::object& o, const char* key) {
    const auto* v = o.if_contains(key);
    return v && v->is_bool() && v->get_bool();
}

// toStdString yields UTF-8, which is what JSON text needs.
json::string jsonText(const QString& s) { return json::string(s.toStdString()); }

}  // namespace

// A reply without both tokens is a failure even though the request itself succeeded, since no
// usable session can be stored from it. Values are trimmed first, so a token of blanks counts as
// missing.
std::expected<AuthResult, AccountError> parseAuthResult(const json::object& data, const QString& typedEmail,
                                                        const AccountDomains& domains) {
    AuthResult r;
    r.token = textMember(data, "token").value_or(QString()).trimmed();
    r.authData = textMember(data, "auth_data").value_or(QString()).trimmed();
    if (r.token.isEmpty() || r.authData.isEmpty())
        return std::unexpected(AccountError{
            AccountError::Kind::request,
            AppLanguage::system().pick(QStringLiteral("登录失败，请重试"), QStringLiteral("Login failed, please try again"))});
    // The typed address stands in only when the member is missing or null. An empty string in the
    // reply is kept as such and leaves r.email unset.
    const QString e = textMember(data, "email").value_or(typedEmail).trimmed();
    if (!e.isEmpty()) r.email = e;
    // The kind comes before the display id, which depends on it.
    r.kind = accountKindOf(textMember(data, "account_kind"), e, isTrue(data, "is_ghost"), domains);
    r.displayId = displayIdOf(r.kind, textMember(data, "display_id"), e, domains);
    r.hasRecoveryEmail = isTrue(data, "has_recovery_email");
    r.maskedRecoveryEmail = textMember(data, "masked_recovery_email");
    return r;
}

// Cannot fail: missing or unreadable members become zero, empty or unset, and the notifier decides
// which of those may overwrite what it holds.
UserInfo parseUserInfo(const json::object& data, const AccountDomains& domains) {
    UserInfo u;
    u.email = textMember(data, "email").value_or(QString());
    u.kind = accountKindOf(textMember(data, "account_kind"), u.email, isTrue(data, "is_ghost"), domains);
    u.displayId = displayIdOf(u.kind, textMember(data, "display_id"), u.email, domains);
    u.hasRecoveryEmail = isTrue(data, "has_recovery_email");
    u.maskedRecoveryEmail = textMember(data, "masked_recovery_email");
    // Usage is the sum of two counters: 300 and 700 give 1000, and a missing one counts as 0.
    u.usedBytes = intOf(data.if_contains("u")) + intOf(data.if_contains("d"));
    u.totalBytes = intOf(data.if_contains("transfer_enable"));
    // Zero and negative times become unset, and the notifier then keeps the time it had.
    u.expiredAt = positiveIntOrNull(data.if_contains("expired_at"));
    u.nextResetAt = positiveIntOrNull(data.if_contains("next_reset_at"));
    u.speedLimit = intOf(data.if_contains("speed_limit"));
    if (const auto* plan = data.if_contains("plan"); plan && plan->is_object()) {
        // With a plan object the name is always set, if only to an empty text, and so replaces the
        // notifier's old one. Without a plan it stays unset and the old name remains.
        u.planName = textMember(plan->as_object(), "name").value_or(QString());
        u.speedLimitExceeded = intOf(plan->as_object().if_contains("speed_limit_exceeded"));
    }
    return u;
}

AccountService::AccountService(PanelService& panel, SessionStore& sessions, DeviceIdService& devices,
                               foundation::Clock& clock, foundation::LogService& log, Sender guestSender)
    : panel_(panel), sessions_(sessions), devices_(devices), clock_(clock), log_(log),
      guestSender_(std::move(guestSender)) {}

// The address is trimmed but the password is sent exactly as typed, since blanks may belong to it.
// The session is saved only once the reply has proved complete, so a failed login leaves the
// stored one alone.
Task<AccountResult<AuthResult>> AccountService::login(QString email, QString password) {
    auto device = devices_.deviceId();
    const QString deviceId = co_await device;
    json::object body;
    body["email"] = jsonText(email.trimmed());
    body["password"] = jsonText(password);
    body["device_id"] = jsonText(deviceId);
    body["device_platform"] = jsonText(platformName());
    auto sending = panel_.postAccountJson(QStringLiteral("/api/v1/passport/auth/login"), body, std::nullopt);
    const PanelResult reply = co_await sending;
    if (!reply) co_return std::unexpected(reply.error());
    auto result = parseAuthResult(*reply, email.trimmed(), sessions_.domains());
    if (!result) co_return std::unexpected(result.error());
    sessions_.saveSession(result->kind, result->authData, result->displayId, result->email, result->token);
    co_return *result;
}

Task<AccountResult<AuthResult>> AccountService::registerAccount(QString email, QString emailCode, QString inviteText,
                                                                QString password) {
    // The lower-case form is used for the request and as the fallback address when the reply names
    // none.
    const QString mail = email.trimmed().toLower();
    auto device = devices_.deviceId();
    const QString deviceId = co_await device;
    json::object body;
    body["email"] = jsonText(mail);
    body["password"] = jsonText(password);
    body["email_code"] = jsonText(emailCode.trimmed());
    body["device_id"] = jsonText(deviceId);
    body["device_platform"] = jsonText(platformName());
    // Text that holds no recognisable code leaves the field out, so the registration goes ahead
    // without an invite.
    if (auto code = InviteCodeExtractor::extract(inviteText)) body["invite_code"] = jsonText(*code);
    std::optional<QString> authorization;
    // Having no session is normal here, so the store's error is turned into an empty text instead
    // of being returned.
    const QString saved = sessions_.requireAuthData().value_or(QString());
    // A saved trial session is claimed by the new account: its auth data goes both into the body
    // and along as the authorization. Without auth data the request is sent as a plain
    // registration.
    if (sessions_.readSavedAccountKind(std::nullopt) == AccountKind::trial && !saved.isEmpty()) {
        body["claim_ghost"] = true;
        body["auth_data"] = jsonText(saved);
        authorization = saved;
    }
    auto sending = panel_.postAccountJson(QStringLiteral("/api/v1/passport/auth/register"), body, authorization);
    const PanelResult reply = co_await sending;
    if (!reply) co_return std::unexpected(reply.error());
    auto result = parseAuthResult(*reply, mail, sessions_.domains());
    if (!result) co_return std::unexpected(result.error());
    sessions_.saveSession(result->kind, result->authData, result->displayId, result->email, result->token);
    co_return *result;
}

// For calls where only success or failure matters; the content of a good reply is dropped. The
// authorization stays empty for calls made before sign-in.
Task<AccountResult<void>> AccountService::postExpectingNothing(QString path, json::object body,
                                                               std::optional<QString> authorization) {
    auto sending = panel_.postAccountJson(std::move(path), std::move(body), std::move(authorization));
    const PanelResult reply = co_await sending;
    if (!reply) co_return std::unexpected(reply.error());
    co_return AccountResult<void>{};
}

Task<AccountResult<void>> AccountService::sendEmailCode(QString email) {
    json::object body;
    // Normalised just as in registerAccount, so the code is requested for the same address that
    // the registration later sends.
    body["email"] = jsonText(email.trimmed().toLower());
    auto r = postExpectingNothing(QStringLiteral("/api/v1/passport/comm/sendEmailVerify"), body, std::nullopt);
    co_return co_await r;
}

Task<AccountResult<void>> AccountService::resetPassword(QString emailCode, QString email, QString password) {
    json::object body;
    body["email"] = jsonText(email.trimmed());
    body["email_code"] = jsonText(emailCode.trimmed());
    body["password"] = jsonText(password);
    auto r = postExpectingNothing(QStringLiteral("/api/v1/passport/auth/forget"), body, std::nullopt);
    co_return co_await r;
}

// Leaves the stored session in place even on success; the caller clears it.
Task<AccountResult<void>> AccountService::cancelAccount(QString email, QString password) {
    auto auth = sessions_.requireAuthData();
    if (!auth) co_return std::unexpected(auth.error());
    json::object body;
    body["email"] = jsonText(email.trimmed());
    body["password"] = jsonText(password);
    auto r = postExpectingNothing(QStringLiteral("/api/v1/user/cancelAccount"), body, *auth);
    co_return co_await r;
}

// Errors keep their kind on the way out, which the notifier needs to tell an expired session from
// a passing failure.
Task<AccountResult<UserInfo>> AccountService::fetchUserInfo() {
    auto auth = sessions_.requireAuthData();
    if (!auth) co_return std::unexpected(auth.error());
    auto request = panel_.accountRequest(getSender(), QStringLiteral("/api/v1/user/getSubscribe"), *auth);
    const PanelResult reply = co_await request;
    if (!reply) co_return std::unexpected(reply.error());
    co_return parseUserInfo(*reply, sessions_.domains());
}

// A failure gives an empty whitelist and is not cached, so the next call asks again.
Task<EmailWhitelist> AccountService::fetchEmailWhitelist() {
    const qint64 now = clock_.wallMs();
    // With whitelistAt_ at 1000000, a call at 1299999 is answered from the cache and one at
    // 1300000 sends a request.
    if (whitelist_ && now - whitelistAt_ < kGuestCacheMs) co_return *whitelist_;
    auto request = panel_.accountRequest(guestSender_, QStringLiteral("/api/v1/guest/comm/config"), std::nullopt);
    const PanelResult reply = co_await request;
    if (!reply) {
        log_.logWarn(QStringLiteral("Account"),
                     QStringLiteral("Failed to read email suffix whitelist, falling back to server validation: ") +
                         reply.error().message);
        co_return EmailWhitelist{};
    }
    whitelist_ = parseEmailWhitelist(*reply);
    // The age counts from before the request, so a slow reply does not lengthen the cache time.
    whitelistAt_ = now;
    co_return *whitelist_;
}

// Works like fetchEmailWhitelist with a cache of its own: filling one does not fill the other,
// although both read the same path. A failure returns a default InviteConfig and leaves the cache
// untouched.
Task<InviteConfig> AccountService::fetchInviteConfig() {
    const qint64 now = clock_.wallMs();
    if (invite_ && now - inviteAt_ < kGuestCacheMs) co_return *invite_;
    auto request = panel_.accountRequest(guestSender_, QStringLiteral("/api/v1/guest/comm/config"), std::nullopt);
    const PanelResult reply = co_await request;
    if (!reply) {
        log_.logWarn(QStringLiteral("Account"),
                     QStringLiteral("Failed to read trial/invite reward duration, using defaults: ") + reply.error().message);
        co_return InviteConfig{};
    }
    invite_ = parseInviteConfig(*reply);
    inviteAt_ = now;
    co_return *invite_;
}

Task<AccountResult<std::optional<QString>>> AccountService::fetchInviteCode(QString authorization) {
    // Static, so the pattern is built once and shared by later calls.
    static const QRegularExpression valid(QStringLiteral("^[a-z0-9]{6}$"));
    auto request = orderRequest(panel_, QStringLiteral("/api/v1/user/invite/fetch"), authorization);
    const auto data = co_await request;
    if (!data) co_return std::unexpected(data.error());
    // A reply without a usable list is a success with no code, not an error, which lets
    // ensureInviteCode go on to create one.
    if (!data->is_object()) co_return std::nullopt;
    const auto* codes = data->get_object().if_contains("codes");
    if (!codes || !codes->is_array()) co_return std::nullopt;
    for (const auto& element : codes->get_array()) {
        if (!element.is_object()) continue;
        // Cleaned before the match, so " AB12CD " is accepted and returned as "ab12cd", while
        // "abc" is passed over for the next element.
        const QString c = textMember(element.get_object(), "code").value_or(QString()).trimmed().toLower();
        if (valid.match(c).hasMatch()) co_return c;
    }
    co_return std::nullopt;
}

Task<AccountResult<std::optional<QString>>> AccountService::ensureInviteCode() {
    auto auth = sessions_.requireAuthData();
    if (!auth) co_return std::unexpected(auth.error());
    auto first = fetchInviteCode(*auth);
    const auto code = co_await first;
    // Returns for an error as well as for a code found; only a successful answer without a code
    // leads to the save.
    if (!code || *code) co_return code;
    // The reply of the save is not read: the list is asked again either way.
    auto saving = orderRequest(panel_, QStringLiteral("/api/v1/user/invite/save"), *auth);
    co_await saving;
    // Asked once more only: if the list still has no valid code, the caller gets none.
    auto again = fetchInviteCode(*auth);
    co_return co_await again;
}

// Text without a code changes nothing, so a pending code stored earlier survives.
void AccountService::storePendingInviteCode(const QString& text) {
    auto code = InviteCodeExtractor::extract(text);
    if (!code) return;
    panel_.prefs.setString(QStringLiteral("pending_invite_code"), *code);
    panel_.prefs.setBool(QStringLiteral("pending_invite_code_locked"), true);
}

// Extracted again on reading, so a stored value that no longer passes counts as none.
std::optional<QString> AccountService::readPendingInviteCode() const {
    return InviteCodeExtractor::extract(panel_.prefs.getString(QStringLiteral("pending_invite_code")));
}

bool AccountService::isPendingInviteCodeLocked() const {
    // The flag means nothing without a readable code, so that is tested first.
    if (!readPendingInviteCode()) return false;
    return panel_.prefs.getBool(QStringLiteral("pending_invite_code_locked")).value_or(false);
}

// Both keys go together, so no lock flag is left behind without its code.
void AccountService::clearPendingInviteCode() {
    panel_.prefs.remove(QStringLiteral("pending_invite_code"));
    panel_.prefs.remove(QStringLiteral("pending_invite_code_locked"));
}

}  // namespace brenlow::account
