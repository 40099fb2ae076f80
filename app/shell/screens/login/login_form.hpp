#pragma once
// The decisions of the login page, kept out of its widgets: which of its three contents shows,
// the checks and the single-flight submit of the e-mail form, which message the card shows, the
// connection error it shows, whether Connect may start, and the connected dot's pulse.
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "account/account_service.hpp"
#include "account/account_state.hpp"
#include "foundation/language.hpp"
#include "foundation/node_model.hpp"
#include "foundation/task.hpp"

namespace brenlow::shell::screens {

// The page's contents; the keys are their view keys.
enum class LoginContent { connected, manualLogin, login };
QString loginContentKey(LoginContent content);
LoginContent loginContentFor(foundation::ConnectionStatus status, bool needsLogin);

// The page waits behind the start-up indicator until the account state is ready.
bool loginPageBusy(const account::AccountState& state);

enum class LoginField { email, password };
struct LoginFormProblem {
    LoginField field;
    QString message;
};
// The first problem of the form, e-mail first; only blankness counts here.
std::optional<LoginFormProblem> checkLoginForm(const QString& email, const QString& password,
                                               foundation::AppLanguage language);

// The card's notice: the account's own error text when it has one, else the page error.
QString loginNoticeText(const account::AccountState& state, const std::optional<QString>& pageError);

// The connection error to show: only in the error status, and only a text that is not blank.
std::optional<QString> shownConnectionError(const foundation::ConnectionState& state);

// Connect starts nothing for an account that must sign in or whose subscription ran out.
bool connectAllowed(const account::AccountState& state, qint64 nowMs);

// The dot's opacity for the pulse clock at `t` (0..1): 0.6 to 1.0 along an ease-in-out curve.
double connectedPulseValue(double t);

class LoginForm {
  public:
    using Login =
        std::function<foundation::Task<account::AccountResult<void>>(QString email, QString password)>;
    struct Hooks {
        std::function<void()> changed;                    // submitting or the page error changed
        std::function<void(const QString&)> showSuccess;  // the success snack bar
        std::function<void(LoginField)> focusField;       // the field a check failed on
    };
    LoginForm(Login login, foundation::AppLanguage language, Hooks hooks);
    ~LoginForm();
    LoginForm(const LoginForm&) = delete;
    LoginForm& operator=(const LoginForm&) = delete;

    // Checks the form, then signs in once at a time with the trimmed e-mail and the password as
    // typed. Safe to outlive: a form destroyed meanwhile is left alone.
    foundation::Task<void> submitLogin(const QString& email, const QString& password);

    bool submitting() const { return submitting_; }
    const std::optional<QString>& pageError() const { return pageError_; }

  private:
    void setState(bool submitting, std::optional<QString> error);
    Login login_;
    foundation::AppLanguage language_;
    Hooks hooks_;
    bool submitting_ = false;
    std::optional<QString> pageError_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brenlow::shell::screens
