/*
 * Checks the entries locally, awaits one cancellation call and reports back through changed() or
 * finished(). The submitting_ flag bars a second call while one runs, and it stays true after a
 * success, so a finished controller refuses further submits. A failure clears it again and leaves
 * a message in errorText_.
 */
#include "shell/screens/account/cancel_account_controller.hpp"

namespace brenlow::shell::screens {

using foundation::AppLanguage;
using foundation::Task;

std::optional<QString> checkCancelAccount(const CancelInput& input, AppLanguage language) {
    if (input.email.trimmed().isEmpty())
        return language.pick(QStringLiteral("请输入邮箱"), QStringLiteral("Email is required"));
    if (input.password.isEmpty())
        return language.pick(QStringLiteral("请输入密码"), QStringLiteral("Password is required"));
    // Compared as typed: "abc1" and "abc1 " do not match.
    if (input.password != input.confirm)
        return language.pick(QStringLiteral("两次密码不一致"), QStringLiteral("Passwords do not match"));
    return std::nullopt;
}

CancelAccountController::CancelAccountController(CancelAccount cancel, AppLanguage language, QObject* parent)
    : QObject(parent), cancel_(std::move(cancel)), language_(language) {}

CancelAccountController::~CancelAccountController() {
    *alive_ = false;
}

Task<void> CancelAccountController::submit(CancelInput input) {
    if (submitting_ || !open_) co_return;
    if (const auto problem = checkCancelAccount(input, language_)) {
        errorText_ = problem;
        emit changed();
        co_return;
    }
    submitting_ = true;
    errorText_.reset();
    emit changed();
    // The coroutine keeps its own reference to the flag because the controller may be destroyed
    // during the await; reading it first avoids touching members of a dead object.
    const auto alive = alive_;
    auto request = cancel_(input.email.trimmed(), input.password);
    const auto done = co_await request;
    if (!*alive || !open_) co_return;
    if (done) {
        emit finished(language_.pick(QStringLiteral("账号已注销"), QStringLiteral("Account canceled")));
        co_return;
    }
    errorText_ = language_.userMessageFor(done.error().message);
    submitting_ = false;
    emit changed();
}

}  // namespace brenlow::shell::screens

#include "moc_cancel_account_controller.cpp"
