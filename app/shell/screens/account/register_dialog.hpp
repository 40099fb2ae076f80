#pragma once
// The registration dialog over the login page: e-mail (with the whitelist's suffixes as its
// hint), e-mail code with Send Code, optional invite code (read-only for a code an install link
// brought), password and confirmation, and one status notice. Its decisions live in
// RegisterController.
#include <functional>

#include "account/account_state.hpp"
#include "foundation/clock.hpp"
#include "foundation/language.hpp"
#include "foundation/preference_store.hpp"
#include "foundation/task.hpp"
#include "shell/screens/account/account_dialog.hpp"
#include "shell/screens/account/register_controller.hpp"

namespace brenlow::shell::kit {
class ActionButton;
class FormTextField;
class NoticeBox;
}  // namespace brenlow::shell::kit

namespace brenlow::shell::screens {

class CodeRow;
class TextView;

struct RegisterDialogDeps {
    foundation::Clock& clock;
    foundation::PreferenceStore& prefs;
    RegisterPorts ports;
    foundation::AppLanguage language;
    // The account state now (for the trial notice).
    std::function<account::AccountState()> accountState;
};

class RegisterDialog : public AccountDialog {
    Q_OBJECT
  public:
    RegisterDialog(RegisterDialogDeps deps, QWidget* window);

    RegisterController& controller() const { return *controller_; }
    kit::FormTextField* emailField() const { return email_; }
    kit::FormTextField* codeField() const;
    kit::ActionButton* sendCodeButton() const;
    kit::FormTextField* inviteField() const { return invite_; }
    kit::FormTextField* passwordField() const { return password_; }
    kit::FormTextField* confirmField() const { return confirm_; }
    kit::ActionButton* cancelButton() const { return cancel_; }
    kit::ActionButton* confirmButton() const { return confirmButton_; }
    // The status notice that shows now (error red or info green), or none.
    kit::NoticeBox* shownStatus() const;
    kit::NoticeBox* trialNotice() const { return trial_; }
    TextView* emailHint() const { return hint_; }

  protected:
    void onClose() override;

  private:
    struct Parts;
    RegisterDialog(RegisterDialogDeps deps, const Parts& parts, QWidget* window);
    void refresh();
    RegisterInput input() const;

    RegisterDialogDeps deps_;
    RegisterController* controller_ = nullptr;
    kit::NoticeBox* trial_ = nullptr;
    kit::FormTextField* email_ = nullptr;
    TextView* hint_ = nullptr;
    CodeRow* code_ = nullptr;
    kit::FormTextField* invite_ = nullptr;
    kit::FormTextField* password_ = nullptr;
    kit::FormTextField* confirm_ = nullptr;
    kit::NoticeBox* errorStatus_ = nullptr;
    kit::NoticeBox* infoStatus_ = nullptr;
    kit::ActionButton* cancel_ = nullptr;
    kit::ActionButton* confirmButton_ = nullptr;
};

// Shows the dialog over `over`'s window; completes when it has closed.
foundation::Task<void> openRegisterDialog(QWidget* over, RegisterDialogDeps deps);
// For the login page's Register: opens the dialog over the page's window.
std::function<void(QWidget* page)> registerDialogOpener(RegisterDialogDeps deps);

}  // namespace brenlow::shell::screens
