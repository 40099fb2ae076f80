/*
 * Decides what the login page shows and runs the sign-in coroutine. The free functions map account
 * and connection state to a content, a text or a permission and keep nothing between calls.
 * LoginForm adds submitting_ and pageError_, which change only in setState(), and that then calls
 * the changed hook. After the awaited login and again after the success hook, submitLogin()
 * consults a flag shared with the destructor before it touches the form.
 */
#include "shell/screens/login/login_form.hpp"

#include <QEasingCurve>
#include <QPointF>
#include <algorithm>

#include "shell/screens/account_predicates.hpp"

namespace brenlow::shell::screens {

using foundation::ConnectionStatus;

QString loginContentKey(LoginContent content) {
    switch (content) {
        case LoginContent::connected:
            return QStringLiteral("connected");
        case LoginContent::manualLogin:
            return QStringLiteral("manual-login");
        case LoginContent::login:
            return QStringLiteral("login");
    }
    return {};
}

// Connected comes first, so a running tunnel keeps its content even when the account needs to sign
// in.
LoginContent loginContentFor(ConnectionStatus status, bool needsLogin) {
    if (status == ConnectionStatus::connected) return LoginContent::connected;
    return needsLogin ? LoginContent::manualLogin : LoginContent::login;
}

// An initialized account that goes back to loading makes the page busy again.
bool loginPageBusy(const account::AccountState& state) {
    return !(state.initialized && state.status != account::AccountStatus::loading);
}

std::optional<LoginFormProblem> checkLoginForm(const QString& email, const QString& password,
                                               foundation::AppLanguage language) {
    if (email.trimmed().isEmpty())
        return LoginFormProblem{LoginField::email, language.pick(QStringLiteral("请输入邮箱"),
                                                                 QStringLiteral("Email is required"))};
    if (password.trimmed().isEmpty())
        return LoginFormProblem{LoginField::password, language.pick(QStringLiteral("请输入密码"),
                                                                    QStringLiteral("Password is required"))};
    return std::nullopt;
}

QString loginNoticeText(const account::AccountState& state, const std::optional<QString>& pageError) {
    // A text of spaces alone counts as no error and falls through to the page error.
    const QString own = state.error.value_or(QString()).trimmed();
    if (!own.isEmpty()) return own;
    return pageError.value_or(QString());
}

std::optional<QString> shownConnectionError(const foundation::ConnectionState& state) {
    if (state.status != ConnectionStatus::error || !state.error || state.error->trimmed().isEmpty())
        return std::nullopt;
    return state.error;
}

bool connectAllowed(const account::AccountState& state, qint64 nowMs) {
    return !needsLogin(state) && !isSubscriptionExpired(state, nowMs);
}

// The curve is symmetric: t = 0 gives 0.6, t = 0.5 gives 0.8 and t = 1 gives 1.0. A t outside that
// range is clamped.
double connectedPulseValue(double t) {
    static const QEasingCurve easeInOut = [] {
        QEasingCurve c(QEasingCurve::BezierSpline);
        c.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
        return c;
    }();
    return 0.6 + 0.4 * easeInOut.valueForProgress(std::clamp(t, 0.0, 1.0));
}

LoginForm::LoginForm(Login login, foundation::AppLanguage language, Hooks hooks)
    : login_(std::move(login)), language_(language), hooks_(std::move(hooks)) {}

LoginForm::~LoginForm() {
    *alive_ = false;
}

void LoginForm::setState(bool submitting, std::optional<QString> error) {
    submitting_ = submitting;
    pageError_ = std::move(error);
    if (hooks_.changed) hooks_.changed();
}

foundation::Task<void> LoginForm::submitLogin(const QString& emailText, const QString& passwordText) {
    const auto problem = checkLoginForm(emailText, passwordText, language_);
    if (problem) {
        // Passes submitting_ on unchanged, so a failed check during a running login does not clear
        // the busy state.
        setState(submitting_, problem->message);
        if (hooks_.focusField) hooks_.focusField(problem->field);
        co_return;
    }
    // A second valid submit during a running login is dropped without a message.
    if (submitting_) co_return;
    // Both values are copied into the coroutine because the parameters are references to strings
    // the caller may not keep until the login ends.
    const QString email = emailText.trimmed();
    const QString password = passwordText;  // sent as typed: spaces may be part of it
    setState(true, std::nullopt);
    // A local copy of the pointer, since alive_ itself is gone once the form is destroyed.
    const auto alive = alive_;
    const auto result = co_await login_(email, password);
    if (!*alive) co_return;
    std::optional<QString> error;
    if (result) {
        if (hooks_.showSuccess)
            hooks_.showSuccess(language_.pick(QStringLiteral("操作成功"), QStringLiteral("Success")));
    } else {
        error = language_.userMessageFor(result.error().message);
    }
    if (!*alive) co_return;  // the success message may have led to the page going away
    // Success arrives here with an empty error, failure with its text; both end the busy state.
    setState(false, error);
}

}  // namespace brenlow::shell::screens
