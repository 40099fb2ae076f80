/*
 * Holds the rules and the state of the registration form: the entry checks, the sending of an
 * e-mail code with its cooldown, and the final submit. open() restores a running wait, fills in a
 * pending invite code and starts loading the whitelist that both sendCode() and submit() check
 * against. The two keep separate busy flags but write to one status text, so the later message
 * replaces the earlier one. After close() a late answer changes nothing.
 */
#include "shell/screens/account/register_controller.hpp"

#include "shell/screens/account_predicates.hpp"

namespace brenlow::shell::screens {

using foundation::AppLanguage;
using foundation::Task;

// The lambdas capture the notifier and the service by reference, so both must outlive the returned
// ports and whatever holds them.
RegisterPorts registerPortsFor(account::AccountNotifier& notifier, account::AccountService& service) {
    return RegisterPorts{
        .sendEmailCode = [&notifier](QString email) { return notifier.sendEmailCode(std::move(email)); },
        .registerAccount =
            [&notifier](QString email, QString code, std::optional<QString> invite, QString password) {
                return notifier.registerAccount(std::move(email), std::move(code), std::move(invite),
                                                std::move(password));
            },
        .fetchEmailWhitelist = [&service] { return service.fetchEmailWhitelist(); },
        .readPendingInviteCode = [&service] { return service.readPendingInviteCode(); },
        .isPendingInviteCodeLocked = [&service] { return service.isPendingInviteCodeLocked(); },
    };
}

// The suffixes "a.example" and "b.example" become "@a.example, @b.example"; an empty list gives an
// empty text.
QString suffixListText(const QStringList& suffixes) {
    QStringList parts;
    for (const QString& s : suffixes)
        parts << QLatin1Char('@') + s;
    return parts.join(QStringLiteral(", "));
}

QString whitelistRefusal(const account::EmailWhitelist& whitelist, AppLanguage language) {
    // With no suffix to suggest, the general message is used instead of a "Use:" with nothing
    // after it.
    if (whitelist.suffixes.isEmpty())
        return language.userMessageFor(QStringLiteral("Email suffix is not in the Whitelist"));
    const QString list = suffixListText(whitelist.suffixes);
    return language.pick(QStringLiteral("邮箱后缀不在白名单内，请使用：") + list,
                         QStringLiteral("Email domain is not allowed. Use: ") + list);
}

// Expects an address already trimmed and in lower case; both callers prepare it so. The format is
// checked before the whitelist, so a malformed address is not reported as a refused domain.
std::optional<QString> checkRegisterEmail(const QString& email, const account::EmailWhitelist& whitelist,
                                          AppLanguage language) {
    if (email.isEmpty())
        return language.pick(QStringLiteral("请输入邮箱"), QStringLiteral("Email is required"));
    if (!account::isEmailFormat(email))
        return language.pick(QStringLiteral("邮箱格式不正确"), QStringLiteral("Invalid email format"));
    if (!account::isEmailAllowed(whitelist, email)) return whitelistRefusal(whitelist, language);
    return std::nullopt;
}

// Reports only the first problem, in the order e-mail, code, password, confirmation.
std::optional<QString> checkRegistration(const RegisterInput& input, const account::EmailWhitelist& whitelist,
                                         AppLanguage language) {
    if (auto e = checkRegisterEmail(input.email.trimmed().toLower(), whitelist, language)) return e;
    const QString code = input.code.trimmed();
    if (code.isEmpty())
        return language.pick(QStringLiteral("请输入邮箱验证码"), QStringLiteral("Email code is required"));
    if (!account::isSixDigitCode(code))
        return language.pick(QStringLiteral("请输入 6 位数字验证码"),
                             QStringLiteral("Enter the 6-digit verification code"));
    // Trimming serves only to catch a password made of blanks; the rule and the comparison below
    // use it as typed.
    if (input.password.trimmed().isEmpty())
        return language.pick(QStringLiteral("请输入密码"), QStringLiteral("Password is required"));
    if (!account::meetsPasswordRule(input.password))
        return language.pick(
            QStringLiteral("密码需至少 8 位，且包含字母和数字"),
            QStringLiteral("Password must be at least 8 characters with both letters and numbers"));
    if (input.password != input.confirm)
        return language.pick(QStringLiteral("两次密码不一致"), QStringLiteral("Passwords do not match"));
    return std::nullopt;
}

// True for a trial that has traffic left and has not expired. With 100 bytes in total, 99 used
// passes and 100 used does not; a total of 0 counts as nothing left. The time comes in seconds and
// is compared in milliseconds.
bool willClaimTrial(const account::AccountState& state, qint64 nowSeconds) {
    if (state.kind != account::AccountKind::trial) return false;
    if (state.totalBytes <= 0 || state.usedBytes >= state.totalBytes) return false;
    return !isExpiryReached(state.expiredAt, nowSeconds * 1000);
}

// The cooldown gets a store and a key, so its deadline is kept between dialogs. It holds on to the
// clock and the store, which must outlive the controller.
RegisterController::RegisterController(RegisterPorts ports, foundation::Clock& clock,
                                       foundation::PreferenceStore& prefs, AppLanguage language,
                                       Fields fields, QObject* parent)
    : QObject(parent),
      ports_(std::move(ports)),
      language_(language),
      fields_(std::move(fields)),
      cooldown_(
          clock, [this] { emit changed(); }, &prefs, kRegisterCooldownKey) {}

RegisterController::~RegisterController() {
    *alive_ = false;
}

void RegisterController::open() {
    cooldown_.restore();
    // Only a valid pending code counts; a locked one cannot be edited away.
    const auto pending = ports_.readPendingInviteCode ? ports_.readPendingInviteCode() : std::nullopt;
    // A pending code is filled in only when the invite field is blank, so text already there wins
    // and the lock is not even asked for.
    if (pending && fields_.inviteText && fields_.inviteText().trimmed().isEmpty()) {
        if (fields_.setInviteText) fields_.setInviteText(*pending);
        inviteLocked_ = ports_.isPendingInviteCodeLocked && ports_.isPendingInviteCodeLocked();
        emit changed();
    }
    loadWhitelist();
}

void RegisterController::close() {
    open_ = false;
    cooldown_.stop();
}

// Runs beside the open form: a check made before the answer arrives uses the whitelist_ held so
// far, and changed() then lets the hint appear.
Task<void> RegisterController::loadWhitelist() {
    if (!ports_.fetchEmailWhitelist) co_return;
    const auto alive = alive_;
    auto fetch = ports_.fetchEmailWhitelist();
    const account::EmailWhitelist list = co_await fetch;
    if (!*alive || !open_) co_return;
    whitelist_ = list;
    emit changed();
}

QString RegisterController::emailHint() const {
    return whitelist_.enabled ? suffixListText(whitelist_.suffixes) : QString();
}

// A blank text is ignored, so it does not wipe the message already shown.
void RegisterController::showError(const QString& text) {
    if (!open_ || text.trimmed().isEmpty()) return;
    statusText_ = text;
    tone_ = StatusTone::error;
    emit changed();
}

void RegisterController::showInfo(const QString& text) {
    if (!open_ || text.trimmed().isEmpty()) return;
    statusText_ = text;
    tone_ = StatusTone::info;
    emit changed();
}

Task<void> RegisterController::sendCode(QString emailText) {
    if (!sendCodeEnabled() || !open_) co_return;
    const QString email = emailText.trimmed().toLower();
    if (const auto problem = checkRegisterEmail(email, whitelist_, language_)) {
        showError(*problem);
        co_return;
    }
    sendingCode_ = true;
    // An older message is removed so that it is not taken for the result of this request.
    statusText_.reset();
    emit changed();
    const auto alive = alive_;
    auto request = ports_.sendEmailCode(email);
    const auto sent = co_await request;
    // The flag comes first because open_ belongs to the controller, which may have been destroyed
    // during the await.
    if (!*alive || !open_) co_return;
    if (sent) {
        showInfo(language_.pick(QStringLiteral("验证码已发送，请查收邮箱"),
                                QStringLiteral("Code sent. Check your email.")));
        cooldown_.startFresh();
    } else {
        showError(language_.userMessageFor(sent.error().message));
    }
    // Cleared only after startFresh() has set the wait, so no changed() in between shows the
    // sending as over while no wait runs yet.
    sendingCode_ = false;
    emit changed();
}

// A refused entry returns before submitting_ is set, so the form can be corrected and sent again
// at once.
Task<void> RegisterController::submit(RegisterInput input) {
    if (submitting_ || !open_) co_return;
    if (const auto problem = checkRegistration(input, whitelist_, language_)) {
        showError(*problem);
        co_return;
    }
    const QString invite = input.invite.trimmed();
    submitting_ = true;
    emit changed();
    const auto alive = alive_;
    // A blank invite is passed as no value, not as an empty string. The e-mail is normalized as in
    // the check and the code is trimmed, while the password goes out exactly as typed.
    auto request = ports_.registerAccount(input.email.trimmed().toLower(), input.code.trimmed(),
                                          invite.isEmpty() ? std::nullopt : std::optional<QString>(invite),
                                          input.password);
    const auto done = co_await request;
    if (!*alive || !open_) co_return;
    if (done) {
        // No message: the signed-in state replaces the login page by the tabs.
        emit finished();
        // submitting_ stays true here, so a second submit cannot register again.
        co_return;
    }
    // showError() emits changed() while submitting_ is still true; the emit below reports that the
    // form is free again.
    showError(language_.userMessageFor(done.error().message));
    submitting_ = false;
    emit changed();
}

}  // namespace brenlow::shell::screens

#include "moc_register_controller.cpp"
