/*
 * State changes are worked out on a copy of the held state and handed to one publishing method,
 * which stores the copy and then signals it, so listeners get whole states. The operations are
 * coroutines, and they take that copy after a wait, because other calls may have published in the
 * meantime. Login and registration first show busy, then apply the service's result, and last
 * refresh the user record for usage and plan data. Where a session ends, the store is cleared
 * before the signed-out state is published.
 */
#include "account/account_notifier.hpp"

namespace brenlow::account {

using foundation::AppLanguage;
using foundation::Task;

AccountNotifier::AccountNotifier(AccountService& service, SessionStore& sessions, DeviceIdService& devices,
                                 foundation::Clock& clock, foundation::LogService& log, ConnectionHooks connection,
                                 std::function<std::optional<QString>()> clipboardText)
    : service_(service), sessions_(sessions), devices_(devices), clock_(clock), log_(log),
      connection_(std::move(connection)), clipboardText_(std::move(clipboardText)) {}

// The language is asked for at each call and the result is plain text, so a message already
// published keeps the language it was made in.
QString AccountNotifier::pick(const char* zh, const char* en) const {
    return AppLanguage::system().pick(QString::fromUtf8(zh), QString::fromUtf8(en));
}

// Copies the state, so the account fields and the status stay as they are during the wait. The old
// error is dropped, so that a failure from an earlier attempt does not show beside the new
// message.
void AccountNotifier::beginBusy(const char* zh, const char* en) {
    AccountState s = state_;
    s.busy = true;
    s.message = pick(zh, en);
    s.error.reset();
    publish(std::move(s));
}

// Stores before emitting, so a slot that calls state() sees the same value as the one the signal
// carries.
void AccountNotifier::publish(AccountState next) {
    state_ = std::move(next);
    emit stateChanged(state_);
}

// Only builds the state; the caller must publish it. The account fields come over from state_, so
// a failed cancellation still shows the user as signed in. The message names the operation that
// failed, while the error holds the localized reason.
AccountState AccountNotifier::failed(const AccountError& error, const QString& zh, const QString& en) const {
    AccountState s = state_;
    s.status = AccountStatus::error;
    s.busy = false;
    s.error = foundation::localizedErrorText(error.message);
    s.message = AppLanguage::system().pick(zh, en);
    return s;
}

// Optional values missing from the result leave the state's values in place, while the kind and
// the recovery flag are overwritten. Usage and plan are not part of a sign-in reply and come with
// the refresh that follows.
void AccountNotifier::applyAuth(AccountState& s, const AuthResult& r) const {
    s.status = AccountStatus::ready;
    s.signedIn = true;
    s.kind = r.kind;
    if (r.email) s.email = r.email;
    if (r.displayId) s.displayId = r.displayId;
    s.hasRecoveryEmail = r.hasRecoveryEmail;
    if (r.maskedRecoveryEmail) s.maskedRecoveryEmail = r.maskedRecoveryEmail;
    s.busy = false;
    s.message = pick("账号就绪", "Account ready");
    s.error.reset();
}

// Any other session passes through unchanged. The empty result for a trial session sends
// initAccount down the same path as having no saved session.
std::optional<AuthResult> AccountNotifier::clearTrialSession(std::optional<AuthResult> session) {
    if (session && session->kind == AccountKind::trial) {
        log_.logWarn(QStringLiteral("Account"), QStringLiteral("Clearing trial session on windows; login required"));
        sessions_.clearSession();
        sessions_.clearSessionToken();
        return std::nullopt;
    }
    return session;
}

// Publishes loading, then ready from the saved session alone, so the user shows as signed in
// before the network has answered. The refresh at the end brings the current numbers.
Task<void> AccountNotifier::initAccount(bool force) {
    if (state_.initialized && !force) co_return;
    // Set before the first wait, so a second unforced call during loading returns at once.
    state_.initialized = true;
    auto device = devices_.deviceId();
    const QString id = co_await device;
    // Copied only after the wait: a copy taken before it would overwrite whatever was published
    // while the device id was being fetched.
    AccountState s = state_;
    s.status = AccountStatus::loading;
    s.initialized = true;
    s.deviceId = id;
    s.message = pick("初始化账号...", "Initializing account...");
    s.error.reset();
    publish(s);

    const auto session = clearTrialSession(sessions_.loadSavedSession());
    s = state_;
    s.status = AccountStatus::ready;
    s.busy = false;
    s.deviceId = id;
    s.message = pick("账号就绪", "Account ready");
    s.error.reset();
    // A forced run can find the session gone while the state still describes it, so identity and
    // usage are reset here.
    if (!session) {
        s.signedIn = false;
        s.kind = AccountKind::account;
        s.displayId.reset();
        s.expiredAt.reset();
        s.nextResetAt.reset();
        s.usedBytes = 0;
        s.totalBytes = 0;
        publish(s);
        co_return;
    }
    s.signedIn = true;
    s.kind = session->kind;
    if (session->email) s.email = session->email;
    // Taken even when empty, unlike the e-mail, so a saved session without a display id removes
    // the one shown before.
    s.displayId = session->displayId;
    s.hasRecoveryEmail = session->hasRecoveryEmail;
    if (session->maskedRecoveryEmail) s.maskedRecoveryEmail = session->maskedRecoveryEmail;
    publish(s);
    auto refresh = refreshAccount(false);
    co_await refresh;
}

// Does nothing while signed out. A failure other than an expired session is only logged, and the
// last known state stays up.
Task<void> AccountNotifier::refreshAccount(bool force) {
    if (!state_.signedIn) co_return;
    const qint64 now = clock_.monotonicMs();
    // Unforced calls are held to one in 15 s: after a refresh at 20000, a call at 34999 is skipped
    // and one at 35000 runs. The flag is needed because lastRefreshMs_ starts at 0, and a clock
    // still below 15000 would otherwise block the first refresh.
    if (!force && hasRefreshed_ && now - lastRefreshMs_ <= 14999) co_return;
    // Noted before the request, so a second unforced call during the wait is skipped, and a failed
    // attempt counts too.
    lastRefreshMs_ = now;
    hasRefreshed_ = true;
    auto fetch = service_.fetchUserInfo();
    const auto info = co_await fetch;
    if (!info) {
        // Decided by the failure's kind: an expired session signs the user out.
        if (info.error().kind == AccountError::Kind::sessionExpired) {
            log_.logWarn(QStringLiteral("Account"), QStringLiteral("Auth failed during refresh, clearing session"));
            sessions_.suppressTrialAutoProvision();
            sessions_.clearSession();
            sessions_.clearSessionToken();
            // Published after the store is emptied, so a listener that looks there on this signal
            // does not find the expired session.
            publish(AccountState::signedOut(state_));
        } else {
            log_.logWarn(QStringLiteral("Account"), QStringLiteral("Refresh failed: ") + info.error().message);
        }
        co_return;
    }
    AccountState s = state_;
    s.status = AccountStatus::ready;
    s.error.reset();
    s.busy = false;
    // A blank e-mail in the reply must not erase the known one.
    if (const QString e = info->email.trimmed(); !e.isEmpty()) s.email = e;
    s.kind = info->kind;
    if (info->displayId) s.displayId = info->displayId;
    s.hasRecoveryEmail = info->hasRecoveryEmail;
    if (info->maskedRecoveryEmail) s.maskedRecoveryEmail = info->maskedRecoveryEmail;
    s.usedBytes = info->usedBytes;
    s.totalBytes = info->totalBytes;
    if (info->expiredAt) s.expiredAt = info->expiredAt;
    if (info->nextResetAt) s.nextResetAt = info->nextResetAt;
    if (info->planName) s.planName = info->planName;
    s.speedLimit = info->speedLimit;
    s.speedLimitExceeded = info->speedLimitExceeded;
    publish(s);
}

// A failure goes out twice: as an error state for listeners and as the returned error for the
// caller. The outcome of the closing refresh does not change the returned success.
Task<AccountResult<void>> AccountNotifier::login(QString email, QString password) {
    beginBusy("登录中...", "Logging in...");
    auto request = service_.login(email, password);
    const auto r = co_await request;
    if (!r) {
        publish(failed(r.error(), QStringLiteral("登录失败"), QStringLiteral("Login failed")));
        co_return std::unexpected(r.error());
    }
    AccountState s = state_;
    applyAuth(s, *r);
    publish(s);
    auto refresh = refreshAccount(false);
    co_await refresh;
    co_return AccountResult<void>{};
}

// The clipboard hook may be unset, which counts as no text.
std::optional<QString> AccountNotifier::pickUpPendingInviteCode() {
    const auto code = inviteCodeFromInstallLink(clipboardText_ ? clipboardText_() : std::nullopt);
    if (code) service_.storePendingInviteCode(*code);
    return code;
}

Task<AccountResult<void>> AccountNotifier::registerAccount(QString email, QString emailCode,
                                                           std::optional<QString> inviteText, QString password) {
    beginBusy("注册中...", "Registering...");
    // The typed code wins, then the stored one, and the clipboard is read only when both are
    // missing.
    std::optional<QString> invite = InviteCodeExtractor::extract(inviteText);
    if (!invite) invite = service_.readPendingInviteCode();
    if (!invite) invite = pickUpPendingInviteCode();
    auto request = service_.registerAccount(email, emailCode, invite.value_or(QString()), password);
    const auto r = co_await request;
    if (!r) {
        publish(failed(r.error(), QStringLiteral("注册失败"), QStringLiteral("Register failed")));
        co_return std::unexpected(r.error());
    }
    // Cleared only after success, so a failed registration can be tried again with the same
    // pending code.
    if (invite) service_.clearPendingInviteCode();
    AccountState s = state_;
    applyAuth(s, *r);
    publish(s);
    auto refresh = refreshAccount(false);
    co_await refresh;
    co_return AccountResult<void>{};
}

// Leaves the sign-in state as it is: a reset brings no session. The error needs no clearing on
// success, as beginBusy has done that.
Task<AccountResult<void>> AccountNotifier::resetPassword(QString emailCode, QString email, QString password) {
    beginBusy("重置密码中...", "Resetting password...");
    auto request = service_.resetPassword(emailCode, email, password);
    const auto r = co_await request;
    if (!r) {
        publish(failed(r.error(), QStringLiteral("密码重置失败"), QStringLiteral("Password reset failed")));
        co_return std::unexpected(r.error());
    }
    AccountState s = state_;
    s.message = pick("密码重置成功", "Password reset success");
    s.status = AccountStatus::ready;
    s.busy = false;
    publish(s);
    co_return AccountResult<void>{};
}

// Publishes nothing; the outcome reaches only the caller.
Task<AccountResult<void>> AccountNotifier::sendEmailCode(QString email) {
    auto request = service_.sendEmailCode(email);
    co_return co_await request;
}

Task<AccountResult<void>> AccountNotifier::cancelAccount(QString email, QString password) {
    beginBusy("正在注销账号...", "Canceling account...");
    // Stops a running connection (or one being made) before the account goes.
    if (connection_.connectingOrConnected && connection_.connectingOrConnected() && connection_.disconnect) {
        auto stop = connection_.disconnect();
        co_await stop;
    }
    auto request = service_.cancelAccount(email, password);
    const auto r = co_await request;
    if (!r) {
        publish(failed(r.error(), QStringLiteral("注销账号失败"), QStringLiteral("Cancel account failed")));
        co_return std::unexpected(r.error());
    }
    // Must follow the request, which takes its authorization from this store.
    sessions_.suppressTrialAutoProvision();
    sessions_.clearSession();
    sessions_.clearSessionToken();
    AccountState out = AccountState::signedOut(state_);
    out.message = pick("账号已注销", "Account canceled");
    publish(out);
    co_return AccountResult<void>{};
}

// Sends no request to the service. The session is cleared before the disconnect is awaited, so
// work running during that wait no longer finds it.
Task<void> AccountNotifier::logout() {
    sessions_.suppressTrialAutoProvision();
    sessions_.clearSession();
    sessions_.clearSessionToken();
    if (connection_.connectingOrConnected && connection_.connectingOrConnected() && connection_.disconnect) {
        auto stop = connection_.disconnect();
        co_await stop;
    }
    publish(AccountState::signedOut(state_));
}

// The platform check comes first and is fixed to false, so the saved kind is not read.
bool AccountNotifier::isTrialSessionUsable() const {
    if (!isTrialAllowedOnPlatform()) return false;
    return sessions_.readSavedAccountKind(sessions_.readSavedEmail()) == AccountKind::trial;
}

Task<bool> AccountNotifier::rejectTrialSession() {
    if (sessions_.readSavedAccountKind(sessions_.readSavedEmail()) != AccountKind::trial) co_return false;
    log_.logWarn(QStringLiteral("ConnDiag"), QStringLiteral("Blocking trial token on windows; login required"));
    sessions_.clearSession();
    // Forced, because the flag set at start-up would make a plain call return at once.
    auto init = initAccount(true);
    co_await init;
    co_return true;
}

}  // namespace brenlow::account

#include "moc_account_notifier.cpp"
