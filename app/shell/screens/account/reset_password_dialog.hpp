#pragma once
// The reset-password dialog: the e-mail field (or, from Change Password, the account's masked
// recovery address), e-mail code with Send Code, new password and confirmation, and one notice
// in the error red. Its decisions live in ResetPasswordController.
#include <functional>

#include "foundation/clock.hpp"
#include "foundation/language.hpp"
#include "foundation/task.hpp"
#include "shell/screens/account/account_dialog.hpp"
#include "shell/screens/account/reset_password_controller.hpp"

namespace brenlow::shell::kit {
class ActionButton;
class FormTextField;
class NoticeBox;
}  // namespace brenlow::shell::kit

namespace brenlow::shell::screens {

class CodeRow;
class TextView;

struct ResetDialogDeps {
    foundation::Clock& clock;
    ResetPorts ports;
    foundation::AppLanguage language;
};

class ResetPasswordDialog : public AccountDialog {
    Q_OBJECT
  public:
    ResetPasswordDialog(ResetDialogDeps deps, ResetTarget target, QWidget* window);

    ResetPasswordController& controller() const { return *controller_; }
    // Absent while the masked recovery address is shown.
    kit::FormTextField* emailField() const { return email_; }
    TextView* recoveryAddress() const { return recovery_; }
    kit::FormTextField* codeField() const;
    kit::ActionButton* sendCodeButton() const;
    kit::FormTextField* passwordField() const { return password_; }
    kit::FormTextField* confirmField() const { return confirm_; }
    kit::NoticeBox* status() const { return status_; }
    kit::ActionButton* cancelButton() const { return cancel_; }
    kit::ActionButton* confirmButton() const { return confirmButton_; }

  protected:
    void onClose() override;

  private:
    struct Parts;
    ResetPasswordDialog(ResetDialogDeps deps, ResetTarget target, const Parts& parts, QWidget* window);
    void refresh();

    ResetDialogDeps deps_;
    ResetPasswordController* controller_ = nullptr;
    kit::FormTextField* email_ = nullptr;
    TextView* recovery_ = nullptr;
    CodeRow* code_ = nullptr;
    kit::FormTextField* password_ = nullptr;
    kit::FormTextField* confirm_ = nullptr;
    kit::NoticeBox* status_ = nullptr;
    kit::ActionButton* cancel_ = nullptr;
    kit::ActionButton* confirmButton_ = nullptr;
};

// Shows the dialog over `over`'s window; completes when it has closed.
foundation::Task<void> openResetPasswordDialog(QWidget* over, ResetDialogDeps deps, ResetTarget target = {});
// For the login page's Forgot Password: the dialog with the e-mail field.
std::function<void(QWidget* page)> resetPasswordDialogOpener(ResetDialogDeps deps);

}  // namespace brenlow::shell::screens
