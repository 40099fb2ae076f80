#pragma once
// The cancel-account dialog of the ACCOUNT tab: the warning, e-mail, password and confirmation,
// an error notice, and Cancel / Confirm in the danger red. Its decisions live in
// CancelAccountController.
#include "shell/screens/account/account_dialog.hpp"
#include "shell/screens/account/cancel_account_controller.hpp"
#include "shell/screens/shell_context.hpp"

namespace brenlow::shell::kit {
class ActionButton;
class FormTextField;
class NoticeBox;
}  // namespace brenlow::shell::kit

namespace brenlow::shell::screens {

class CancelAccountDialog : public AccountDialog {
    Q_OBJECT
  public:
    // The toast of a finished cancellation goes to `shell`.
    CancelAccountDialog(CancelAccount cancel, ShellContext shell, QWidget* window);

    CancelAccountController& controller() const { return *controller_; }
    kit::NoticeBox* warning() const { return warning_; }
    kit::FormTextField* emailField() const { return email_; }
    kit::FormTextField* passwordField() const { return password_; }
    kit::FormTextField* confirmField() const { return confirm_; }
    kit::NoticeBox* error() const { return error_; }
    kit::ActionButton* cancelButton() const { return cancel_; }
    kit::ActionButton* confirmButton() const { return confirmButton_; }

  protected:
    void onClose() override;

  private:
    struct Parts;
    CancelAccountDialog(CancelAccount cancel, ShellContext shell, const Parts& parts, QWidget* window);
    void refresh();

    ShellContext shell_;
    CancelAccountController* controller_ = nullptr;
    kit::NoticeBox* warning_ = nullptr;
    kit::FormTextField* email_ = nullptr;
    kit::FormTextField* password_ = nullptr;
    kit::FormTextField* confirm_ = nullptr;
    kit::NoticeBox* error_ = nullptr;
    kit::ActionButton* cancel_ = nullptr;
    kit::ActionButton* confirmButton_ = nullptr;
};

// Opens the dialog over the shell's window; completes when it has closed.
foundation::Task<void> showCancelAccountDialog(const ShellContext& shell, CancelAccount cancel);

}  // namespace brenlow::shell::screens
