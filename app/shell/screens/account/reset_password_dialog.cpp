/*
 * Builds the reset-password form in one of two shapes and connects it to a
 * ResetPasswordController. A fixed target shows the masked recovery address as plain text, any
 * other target an e-mail field, so email_ may be null and code that uses it has to check. Taps
 * gather the field texts and call the controller; its changed signal runs refresh, and finished
 * closes the dialog.
 */
#include "shell/screens/account/reset_password_dialog.hpp"

#include <QLineEdit>
#include <QVBoxLayout>
#include <vector>

#include "shell/kit/action_button.hpp"
#include "shell/kit/app_palette.hpp"
#include "shell/kit/form_text_field.hpp"
#include "shell/kit/notice_box.hpp"
#include "shell/kit/panel_card.hpp"
#include "shell/screens/account/account_widgets.hpp"
#include "shell/screens/text_view.hpp"

namespace brenlow::shell::screens {

using kit::AppPalette;

// Exactly one of email and recovery is set, depending on the target; the other pointers are always
// set. The dialog copies them, and the struct is gone once construction ends.
struct ResetPasswordDialog::Parts {
    Content content;
    kit::FormTextField* email = nullptr;
    TextView* recovery = nullptr;
    CodeRow* code = nullptr;
    kit::FormTextField* password = nullptr;
    kit::FormTextField* confirm = nullptr;
    kit::NoticeBox* status = nullptr;
    kit::ActionButton* cancel = nullptr;
    kit::ActionButton* confirmButton = nullptr;

    Parts(foundation::AppLanguage lang, const ResetTarget& target) {
        auto* body = new QWidget;
        auto* v = new QVBoxLayout(body);
        v->setContentsMargins(18, 16, 18, 16);
        v->setSpacing(10);
        if (target.fixed()) {
            // Dereferencing is valid here because fixed() is true only when recoveryEmail holds a
            // text that is not blank.
            recovery = new TextView(*target.recoveryEmail, kit::textStyle(14, 510),
                                    kit::color(AppPalette::textPrimary));
            auto* box = new QWidget;
            auto* bv = new QVBoxLayout(box);
            bv->setContentsMargins(14, 14, 14, 14);
            bv->addWidget(recovery);
            kit::PanelCard::Look look;
            look.radii = {15, 15, 15, 15};
            look.tint = kit::at(0xFFFFFFFF, 1.6);
            look.border = kit::at(0xFFFFFFFF, 11.5);
            auto* card = new kit::PanelCard(look, body);
            card->setChild(box);
            v->addWidget(card);
        } else {
            // Taken when the recovery address is absent or blank: "  " counts as not fixed, so the
            // user gets a field to type in.
            email =
                new kit::FormTextField({.label = lang.pick(QStringLiteral("邮箱"), QStringLiteral("Email")),
                                        .autofillHints = {QStringLiteral("email")}},
                                       body);
            if (auto* e = qobject_cast<QLineEdit*>(email->editor()))
                e->setInputMethodHints(Qt::ImhEmailCharactersOnly);
            v->addWidget(email);
        }
        code = new CodeRow(lang.pick(QStringLiteral("邮箱验证码"), QStringLiteral("Email Code")),
                           sendCodeLabel(0, lang), {}, body);
        v->addWidget(code);
        password = new kit::FormTextField(
            {.label = lang.pick(QStringLiteral("新密码"), QStringLiteral("New Password")), .obscure = true},
            body);
        v->addWidget(password);
        confirm = new kit::FormTextField(
            {.label = lang.pick(QStringLiteral("确认新密码"), QStringLiteral("Confirm New Password")),
             .obscure = true},
            body);
        v->addWidget(confirm);
        // One box serves errors and the "Code sent" message alike, since this controller keeps no
        // tone beside its text.
        status = new kit::NoticeBox(QString(), kit::color(AppPalette::error), body);
        v->addWidget(status);
        cancel =
            new kit::ActionButton(lang.pick(QStringLiteral("取消"), QStringLiteral("Cancel")), [] {}, {});
        confirmButton = new kit::ActionButton(lang.pick(QStringLiteral("确认"), QStringLiteral("Confirm")),
                                              [] {}, {.primary = true});
        content = Content{.title = lang.pick(QStringLiteral("找回密码"), QStringLiteral("Reset Password")),
                          .icon = accountIcon(AccountGlyph::key, kit::color(AppPalette::accentBright)),
                          .body = body,
                          .actions = {cancel, confirmButton},
                          .maxWidth = 420};
    }
};

// The target is needed twice: Parts reads it to choose the form's shape, and the private
// constructor hands it on to the controller. The widgets must exist before the base class is
// constructed with their Content.
ResetPasswordDialog::ResetPasswordDialog(ResetDialogDeps deps, ResetTarget target, QWidget* window)
    : ResetPasswordDialog(std::move(deps), target, Parts(deps.language, target), window) {}

ResetPasswordDialog::ResetPasswordDialog(ResetDialogDeps deps, ResetTarget target, const Parts& parts,
                                         QWidget* window)
    : AccountDialog(parts.content, window),
      deps_(std::move(deps)),
      email_(parts.email),
      recovery_(parts.recovery),
      code_(parts.code),
      password_(parts.password),
      confirm_(parts.confirm),
      status_(parts.status),
      cancel_(parts.cancel),
      confirmButton_(parts.confirmButton) {
    setObjectName(QStringLiteral("reset-password-dialog"));
    // The target moves into the controller, which owns it from here on; later code has to read it
    // through controller_->target().
    controller_ =
        new ResetPasswordController(deps_.ports, std::move(target), deps_.clock, deps_.language, this);
    connect(controller_, &ResetPasswordController::changed, this, [this] { refresh(); });
    connect(controller_, &ResetPasswordController::finished, this, [this] { closeDialog(); });
    // In the fixed shape there is no field and this gives an empty text, which valueFor ignores
    // when it has an account value. The taps below capture the lambda by copy, as this local ends
    // with the constructor.
    const auto emailText = [this] { return email_ ? email_->text() : QString(); };
    cancel_->setOnTap([this] { closeDialog(); });
    confirmButton_->setOnTap([this, emailText] {
        // Positional, in the order of ResetInput: e-mail, code, password, confirmation. All four
        // are QString, so the compiler would not notice a swap.
        controller_->submit({emailText(), code_->field()->text(), password_->text(), confirm_->text()});
    });
    code_->setOnSend([this, emailText] { controller_->sendCode(emailText()); });
    // Follows the order on screen: four fields with the e-mail, three without it. The null email_
    // must stay out of the list.
    std::vector<kit::FormTextField*> chain;
    if (email_) chain.push_back(email_);
    chain.insert(chain.end(), {code_->field(), password_, confirm_});
    // Goes through the button instead of calling submit, so the tap above remains the one place
    // that gathers the input.
    chainFields(chain, [this] { confirmButton_->click(); });
    // Needs controller_ to be set. Nothing has to be loaded or restored afterwards, as this
    // countdown is not stored.
    refresh();
}

kit::FormTextField* ResetPasswordDialog::codeField() const {
    return code_->field();
}
kit::ActionButton* ResetPasswordDialog::sendCodeButton() const {
    return code_->button();
}

// Stops the countdown and makes the controller drop answers that are still on their way.
void ResetPasswordDialog::onClose() {
    controller_->close();
}

// The only place that carries controller state into the widgets. It may run often, as each change
// triggers it, and it leaves the typed texts alone.
void ResetPasswordDialog::refresh() {
    const ResetPasswordController& c = *controller_;
    code_->setButton(sendCodeLabel(c.cooldownSeconds(), deps_.language), c.sendingCode(),
                     c.sendCodeEnabled());
    // A controller without a message yet gives an empty text. bodyChanged comes after this, since
    // a new message can alter the height of the body.
    status_->setText(c.statusText().value_or(QString()));
    confirmButton_->setBusy(c.submitting());
    bodyChanged();
}

foundation::Task<void> openResetPasswordDialog(QWidget* over, ResetDialogDeps deps, ResetTarget target) {
    if (!over) return foundation::Task<void>::ready();
    auto* dialog = new ResetPasswordDialog(std::move(deps), std::move(target), over->window());
    // Focus goes to the first field the user can fill in: the e-mail if there is one, otherwise
    // the code.
    if (dialog->emailField())
        dialog->emailField()->focusEditor();
    else
        dialog->codeField()->focusEditor();
    return untilClosed(QPointer<AccountDialog>(dialog));
}

// Passes no target, so the dialogs opened this way rely on the default declared for
// openResetPasswordDialog. Each call copies the kept deps, and the returned function can be used
// again.
std::function<void(QWidget* page)> resetPasswordDialogOpener(ResetDialogDeps deps) {
    return [deps = std::move(deps)](QWidget* page) { openResetPasswordDialog(page, deps); };
}

}  // namespace brenlow::shell::screens

#include "moc_reset_password_dialog.cpp"
