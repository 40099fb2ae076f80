/*
 * Builds the form, hands its texts to a CancelAccountController and redraws from that controller's
 * state. A tap on the confirm button starts submit(); each changed() then leads to refresh(),
 * while finished() closes the dialog and shows the toast. Closing the dialog also closes the
 * controller, which silences an answer still on its way.
 */
#include "shell/screens/account/cancel_account_dialog.hpp"

#include <QVBoxLayout>

#include "shell/kit/action_button.hpp"
#include "shell/kit/app_palette.hpp"
#include "shell/kit/form_text_field.hpp"
#include "shell/kit/notice_box.hpp"
#include "shell/screens/account/account_tab_model.hpp"
#include "shell/screens/account/account_widgets.hpp"

namespace brenlow::shell::screens {

using kit::AppPalette;

// AccountDialog takes its complete Content in its constructor, before any member of the derived
// class exists. The widgets are therefore built here first, and their pointers are copied into the
// members afterwards.
struct CancelAccountDialog::Parts {
    Content content;
    kit::NoticeBox* warning = nullptr;
    kit::FormTextField* email = nullptr;
    kit::FormTextField* password = nullptr;
    kit::FormTextField* confirm = nullptr;
    kit::NoticeBox* error = nullptr;
    kit::ActionButton* cancel = nullptr;
    kit::ActionButton* confirmButton = nullptr;

    explicit Parts(foundation::AppLanguage lang) {
        auto* body = new QWidget;
        auto* v = new QVBoxLayout(body);
        v->setContentsMargins(18, 16, 18, 16);
        v->setSpacing(10);
        warning = new kit::NoticeBox(
            lang.pick(
                QStringLiteral("注销后会回收当前账号权益，并保留设备绑定防止重复试用。此操作不可撤销。"),
                QStringLiteral("Cancellation revokes this account benefits and keeps device binding to "
                               "prevent repeated trials. This action cannot be undone.")),
            kit::color(AppPalette::warning), body);
        v->addWidget(warning);
        email = new kit::FormTextField({.label = lang.pick(QStringLiteral("邮箱"), QStringLiteral("Email")),
                                        .autofillHints = {QStringLiteral("email")}},
                                       body);
        password = new kit::FormTextField(
            {.label = lang.pick(QStringLiteral("密码"), QStringLiteral("Password")), .obscure = true}, body);
        confirm = new kit::FormTextField(
            {.label = lang.pick(QStringLiteral("确认密码"), QStringLiteral("Confirm Password")),
             .obscure = true},
            body);
        v->addWidget(email);
        v->addWidget(password);
        v->addWidget(confirm);
        error = new kit::NoticeBox(QString(), kit::color(AppPalette::error), body);
        v->addWidget(error);
        // Both buttons start with empty handlers, since neither the dialog nor its controller
        // exists yet; the constructor sets the real ones through setOnTap().
        cancel =
            new kit::ActionButton(lang.pick(QStringLiteral("取消"), QStringLiteral("Cancel")), [] {}, {});
        confirmButton = new kit::ActionButton(lang.pick(QStringLiteral("确认"), QStringLiteral("Confirm")),
                                              [] {}, {.primary = true, .danger = true});
        content = Content{.title = lang.pick(QStringLiteral("注销账号"), QStringLiteral("Cancel Account")),
                          .icon = accountIcon(AccountGlyph::trash, kit::color(AppPalette::error)),
                          .body = body,
                          .actions = {cancel, confirmButton},
                          .maxWidth = 420};
    }
};

// The context is copied, not moved, because Parts reads shell.language in the same argument list
// and the order of evaluation there is not fixed. The temporary Parts lives until the delegated
// constructor has returned.
CancelAccountDialog::CancelAccountDialog(CancelAccount cancel, ShellContext shell, QWidget* window)
    : CancelAccountDialog(std::move(cancel), shell, Parts(shell.language), window) {}

CancelAccountDialog::CancelAccountDialog(CancelAccount cancel, ShellContext shell, const Parts& parts,
                                         QWidget* window)
    : AccountDialog(parts.content, window),
      shell_(std::move(shell)),
      warning_(parts.warning),
      email_(parts.email),
      password_(parts.password),
      confirm_(parts.confirm),
      error_(parts.error),
      cancel_(parts.cancel),
      confirmButton_(parts.confirmButton) {
    setObjectName(QStringLiteral("cancel-account-dialog"));
    controller_ = new CancelAccountController(std::move(cancel), shell_.language, this);
    connect(controller_, &CancelAccountController::changed, this, [this] { refresh(); });
    connect(controller_, &CancelAccountController::finished, this, [this](const QString& toast) {
        // The toast comes after closeDialog(), so it uses a local copy of the context instead of a
        // member of the closed dialog.
        const ShellContext shell = shell_;
        closeDialog();
        showAccountToast(shell, toast);
    });
    cancel_->setOnTap([this] { closeDialog(); });
    confirmButton_->setOnTap([this] {
        // The outcome is not taken from the returned task; it arrives through the two signals
        // connected above.
        controller_->submit({email_->text(), password_->text(), confirm_->text()});
    });
    // The end of the field chain clicks the button instead of calling submit(), so keyboard and
    // tap share one handler.
    chainFields({email_, password_, confirm_}, [this] { confirmButton_->click(); });
    refresh();
}

// Clears the flag that submit() tests after its await, so a late answer emits neither changed()
// nor finished().
void CancelAccountDialog::onClose() {
    controller_->close();
}

// Also called once by the constructor to set the initial state. An absent error becomes an empty
// text, and bodyChanged() comes last, when both widgets already hold their new values.
void CancelAccountDialog::refresh() {
    error_->setText(controller_->errorText().value_or(QString()));
    confirmButton_->setBusy(controller_->submitting());
    bodyChanged();
}

foundation::Task<void> showCancelAccountDialog(const ShellContext& shell, CancelAccount cancel) {
    // Without a mounted shell the caller gets a completed task, so its await goes on at once and
    // shell.window is not read.
    if (!shell.mounted()) return foundation::Task<void>::ready();
    auto* dialog = new CancelAccountDialog(std::move(cancel), shell, shell.window->window());
    dialog->emailField()->focusEditor();
    return untilClosed(QPointer<AccountDialog>(dialog));
}

}  // namespace brenlow::shell::screens

#include "moc_cancel_account_dialog.cpp"
