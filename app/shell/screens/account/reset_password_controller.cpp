/*
 * Checks the reset form, requests the e-mail code and submits the new password, keeping the state
 * that the dialog draws. Both requests take their account value from ResetTarget::valueFor, so the
 * code and the reset go to the same account as long as the typed e-mail is unchanged. Each request
 * sets a busy flag, awaits its port and touches members again only if the controller is still
 * alive and open. Every state change ends in changed, and a successful reset also emits finished.
 */
#include "shell/screens/account/reset_password_controller.hpp"

#include "account/input_rules.hpp"

namespace brenlow::shell::screens {

using foundation::AppLanguage;
using foundation::Task;

// The lambdas hold the notifier by reference, so it must outlive the ports. resetPassword takes
// the code before the e-mail; both are QString, so a swap would compile unnoticed.
ResetPorts resetPortsFor(account::AccountNotifier& notifier) {
    return ResetPorts{
        .sendEmailCode = [&notifier](QString email) { return notifier.sendEmailCode(std::move(email)); },
        .resetPassword =
            [&notifier](QString code, QString email, QString password) {
                return notifier.resetPassword(std::move(code), std::move(email), std::move(password));
            },
    };
}

QString ResetTarget::valueFor(const QString& emailField) const {
    if (fixed() && accountValue) return *accountValue;
    return emailField.trimmed();
}

// An empty value passes, having no at sign, so callers must test for emptiness first.
std::optional<QString> checkResetTarget(const QString& value, AppLanguage language) {
    if (value.contains(QLatin1Char('@')) && !account::isEmailFormat(value))
        return language.pick(QStringLiteral("邮箱格式不正确"), QStringLiteral("Invalid email format"));
    return std::nullopt;
}

std::optional<QString> checkPasswordReset(const QString& value, const ResetInput& input,
                                          AppLanguage language) {
    if (value.isEmpty())
        return language.pick(QStringLiteral("请输入邮箱号"), QStringLiteral("Please enter your email"));
    if (auto bad = checkResetTarget(value, language)) return bad;
    if (input.code.trimmed().isEmpty())
        return language.pick(QStringLiteral("请输入邮箱验证码"), QStringLiteral("Email code is required"));
    // Trimmed only to catch a password made of blanks. The rule, the comparison and the request
    // use it as typed, so "abc12345 " and "abc12345" do not match.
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

ResetPasswordController::ResetPasswordController(ResetPorts ports, ResetTarget target,
                                                 foundation::Clock& clock, AppLanguage language,
                                                 QObject* parent)
    : QObject(parent),
      ports_(std::move(ports)),
      target_(std::move(target)),
      language_(language),
      cooldown_(clock, [this] { emit changed(); }) {}

// Running coroutines hold their own copy of this shared flag and can read it after the controller
// is gone.
ResetPasswordController::~ResetPasswordController() {
    *alive_ = false;
}

void ResetPasswordController::close() {
    open_ = false;
    cooldown_.stop();
}

// Blank text is ignored and leaves the last message standing. After close() nothing is stored or
// emitted.
void ResetPasswordController::setStatusText(const QString& text) {
    if (!open_ || text.trimmed().isEmpty()) return;
    statusText_ = text;
    emit changed();
}

Task<void> ResetPasswordController::sendCode(QString emailField) {
    if (!sendCodeEnabled() || !open_) co_return;
    const QString value = target_.valueFor(emailField);
    if (value.isEmpty()) {
        setStatusText(
            language_.pick(QStringLiteral("请输入邮箱号"), QStringLiteral("Please enter your email")));
        co_return;
    }
    if (const auto bad = checkResetTarget(value, language_)) {
        setStatusText(*bad);
        co_return;
    }
    // Set before the await, so a second tap meanwhile stops at the first guard.
    sendingCode_ = true;  // the last message stays
    emit changed();
    const auto alive = alive_;
    auto request = ports_.sendEmailCode(value);
    const auto sent = co_await request;
    // The order matters: open_ is a member and may be read only once *alive has shown that the
    // controller still exists.
    if (!*alive || !open_) co_return;
    if (sent) {
        setStatusText(language_.pick(QStringLiteral("验证码已发送，请查收邮箱"),
                                     QStringLiteral("Code sent. Check your email.")));
        // Started while sendingCode_ is still true, so the button is not enabled for a moment
        // between the two. A failed request starts no countdown and can be retried at once.
        cooldown_.startFresh();  // not stored: the countdown lives with the dialog
    } else {
        setStatusText(language_.userMessageFor(sent.error().message));
    }
    sendingCode_ = false;
    emit changed();
}

Task<void> ResetPasswordController::submit(ResetInput input) {
    if (submitting_ || !open_) co_return;
    const QString value = target_.valueFor(input.email);
    if (const auto problem = checkPasswordReset(value, input, language_)) {
        setStatusText(*problem);
        co_return;
    }
    submitting_ = true;
    emit changed();
    const auto alive = alive_;
    auto request = ports_.resetPassword(input.code.trimmed(), value, input.password);
    const auto done = co_await request;
    if (!*alive || !open_) co_return;
    if (done) {
        const QString success = language_.pick(QStringLiteral("操作成功"), QStringLiteral("Success"));
        // Must precede finished: the dialog closes on that signal, and setStatusText does nothing
        // once open_ is false. submitting_ stays true, which blocks another submit while the
        // dialog goes.
        setStatusText(success);
        emit finished(success);
        co_return;
    }
    setStatusText(language_.userMessageFor(done.error().message));
    submitting_ = false;
    emit changed();
}

}  // namespace brenlow::shell::screens

#include "moc_reset_password_controller.cpp"
