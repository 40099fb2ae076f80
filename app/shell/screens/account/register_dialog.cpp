/*
 * Builds the e-mail registration form, ties it to a RegisterController and redraws it whenever
 * that controller reports a change. Parts creates the widgets first, because the base dialog takes
 * its content at construction; the dialog's constructor then attaches the taps. User actions go to
 * the controller as calls, and their results come back through its changed and finished signals:
 * the first runs refresh, the second closes the dialog. The widgets hold the typed text and the
 * controller holds the rest, so refresh reads the one and writes the other.
 */
#include "shell/screens/account/register_dialog.hpp"

#include <QLineEdit>
#include <QVBoxLayout>

#include "shell/kit/action_button.hpp"
#include "shell/kit/app_palette.hpp"
#include "shell/kit/form_text_field.hpp"
#include "shell/kit/notice_box.hpp"
#include "shell/screens/account/account_widgets.hpp"
#include "shell/screens/text_view.hpp"

namespace brenlow::shell::screens {

using kit::AppPalette;

// Carries the new widgets from their creation to the dialog's members. It holds plain pointers and
// owns nothing, and it lives only as long as the delegating constructor call.
struct RegisterDialog::Parts {
    Content content;
    kit::NoticeBox* trial = nullptr;
    kit::FormTextField* email = nullptr;
    TextView* hint = nullptr;
    CodeRow* code = nullptr;
    kit::FormTextField* invite = nullptr;
    kit::FormTextField* password = nullptr;
    kit::FormTextField* confirm = nullptr;
    kit::NoticeBox* errorStatus = nullptr;
    kit::NoticeBox* infoStatus = nullptr;
    kit::ActionButton* cancel = nullptr;
    kit::ActionButton* confirmButton = nullptr;

    explicit Parts(foundation::AppLanguage lang) {
        auto* body = new QWidget;
        auto* v = new QVBoxLayout(body);
        v->setContentsMargins(18, 16, 18, 16);
        v->setSpacing(10);
        trial =
            new kit::NoticeBox(lang.pick(QStringLiteral("注册正式账号后会自动接管当前试用权益"),
                                         QStringLiteral("Your current trial benefits will be claimed by the "
                                                        "new regular account.")),
                               kit::color(AppPalette::warning), body);
        v->addWidget(trial);
        v->addSpacing(2);  // with the gap: 12 below the notice
        email = new kit::FormTextField({.label = lang.pick(QStringLiteral("邮箱"), QStringLiteral("Email")),
                                        .autofillHints = {QStringLiteral("email")}},
                                       body);
        // A hint to input methods, not a validator: pasted text still gets through, so the format
        // check stays with the controller. An editor that is not a QLineEdit goes without the
        // hint.
        if (auto* e = qobject_cast<QLineEdit*>(email->editor()))
            e->setInputMethodHints(Qt::ImhEmailCharactersOnly);
        v->addWidget(email);
        hint = new TextView(QString(), kit::textStyle(11, 500), kit::color(AppPalette::textMuted), body);
        hint->setContentsMargins(6, 0, 6, 0);
        v->addWidget(hint);
        // The send callback stays empty here, as there is no dialog to call yet; the constructor
        // sets it with setOnSend.
        code = new CodeRow(lang.pick(QStringLiteral("邮箱验证码"), QStringLiteral("Email Code")),
                           sendCodeLabel(0, lang), {}, body);
        v->addWidget(code);
        invite = new kit::FormTextField(
            {.label = lang.pick(QStringLiteral("邀请码（选填）"), QStringLiteral("Invite Code (Optional)"))},
            body);
        v->addWidget(invite);
        password =
            new kit::FormTextField({.label = lang.pick(QStringLiteral("密码"), QStringLiteral("Password")),
                                    .obscure = true,
                                    .autofillHints = {QStringLiteral("new-password")}},
                                   body);
        v->addWidget(password);
        confirm = new kit::FormTextField(
            {.label = lang.pick(QStringLiteral("确认密码"), QStringLiteral("Confirm Password")),
             .obscure = true,
             .autofillHints = {QStringLiteral("new-password")}},
            body);
        v->addWidget(confirm);
        errorStatus = new kit::NoticeBox(QString(), kit::color(AppPalette::error), body);
        infoStatus = new kit::NoticeBox(QString(), kit::color(AppPalette::success), body);
        v->addWidget(errorStatus);
        v->addWidget(infoStatus);
        // Both buttons start with taps that do nothing, for the same reason as Send Code; the
        // constructor gives them their real ones.
        cancel =
            new kit::ActionButton(lang.pick(QStringLiteral("取消"), QStringLiteral("Cancel")), [] {}, {});
        confirmButton = new kit::ActionButton(lang.pick(QStringLiteral("确认"), QStringLiteral("Confirm")),
                                              [] {}, {.primary = true});
        content =
            Content{.title = lang.pick(QStringLiteral("邮箱注册"), QStringLiteral("Email Registration")),
                    .icon = accountIcon(AccountGlyph::mail, kit::color(AppPalette::accentBright)),
                    .body = body,
                    .actions = {cancel, confirmButton},
                    .maxWidth = 420};
    }
};

// Delegates so that the widgets exist before the AccountDialog base is constructed, since the base
// needs their Content. A member initializer would run too late for that.
RegisterDialog::RegisterDialog(RegisterDialogDeps deps, QWidget* window)
    : RegisterDialog(std::move(deps), Parts(deps.language), window) {}

RegisterDialog::RegisterDialog(RegisterDialogDeps deps, const Parts& parts, QWidget* window)
    : AccountDialog(parts.content, window),
      deps_(std::move(deps)),
      trial_(parts.trial),
      email_(parts.email),
      hint_(parts.hint),
      code_(parts.code),
      invite_(parts.invite),
      password_(parts.password),
      confirm_(parts.confirm),
      errorStatus_(parts.errorStatus),
      infoStatus_(parts.infoStatus),
      cancel_(parts.cancel),
      confirmButton_(parts.confirmButton) {
    setObjectName(QStringLiteral("register-dialog"));
    // The controller is a child of the dialog and is deleted with it, so its two field callbacks
    // may use invite_ through `this`. They can run as soon as open() is called, and invite_ is
    // already set by then.
    controller_ = new RegisterController(deps_.ports, deps_.clock, deps_.prefs, deps_.language,
                                         {.inviteText = [this] { return invite_->text(); },
                                          .setInviteText =
                                              [this](const QString& code) {
                                                  // Set whole, with the cursor at the end and nothing
                                                  // selected.
                                                  invite_->setText(code);
                                                  if (auto* e = qobject_cast<QLineEdit*>(invite_->editor()))
                                                      e->deselect();
                                              }},
                                         this);
    connect(controller_, &RegisterController::changed, this, [this] { refresh(); });
    connect(controller_, &RegisterController::finished, this, [this] { closeDialog(); });

    cancel_->setOnTap([this] { closeDialog(); });
    // The returned task is not awaited. Progress, errors and success arrive through changed and
    // finished, so nothing after this call may assume that the registration is done.
    confirmButton_->setOnTap([this] { controller_->submit(input()); });
    code_->setOnSend([this] { controller_->sendCode(email_->text()); });
    chainFields({email_, code_->field(), invite_, password_, confirm_},
                [this] { controller_->submit(input()); });
    // Brings the fresh widgets in line with the controller's starting state. open() comes last:
    // whatever it changes, even at once, then finds the signals connected and the fields in place.
    refresh();
    controller_->open();
}

kit::FormTextField* RegisterDialog::codeField() const {
    return code_->field();
}
kit::ActionButton* RegisterDialog::sendCodeButton() const {
    return code_->button();
}

// Asks isVisibleTo rather than isVisible, so the answer does not depend on the dialog itself being
// on screen. refresh gives text to one box at most, and the error box is asked first.
kit::NoticeBox* RegisterDialog::shownStatus() const {
    if (errorStatus_->isVisibleTo(const_cast<RegisterDialog*>(this))) return errorStatus_;
    if (infoStatus_->isVisibleTo(const_cast<RegisterDialog*>(this))) return infoStatus_;
    return nullptr;
}

// Passes the texts exactly as typed. The initializer is positional and all five members are
// QString, so a changed order would still compile and send the wrong values.
RegisterInput RegisterDialog::input() const {
    return RegisterInput{email_->text(), code_->field()->text(), invite_->text(), password_->text(),
                         confirm_->text()};
}

// Tells the controller that the dialog is gone, so an answer that arrives later no longer changes
// or shows anything.
void RegisterDialog::onClose() {
    controller_->close();
}

void RegisterDialog::refresh() {
    const RegisterController& c = *controller_;
    // wallMs counts milliseconds while willClaimTrial expects Unix seconds: 12999 becomes 12.
    const auto now = deps_.clock.wallMs() / 1000;
    // Judged again on each refresh and by no timer here, so a trial that runs out while the dialog
    // is open keeps its notice until the next change. Without an accountState callback the notice
    // stays hidden.
    trial_->setVisible(deps_.accountState && willClaimTrial(deps_.accountState(), now));
    const QString hint = c.emailHint();
    hint_->setText(hint);
    hint_->setVisible(!hint.isEmpty());
    code_->setButton(sendCodeLabel(c.cooldownSeconds(), deps_.language), c.sendingCode(),
                     c.sendCodeEnabled());
    // refresh runs on every change, so the field is touched only when its lock state differs. With
    // a newly locked code, false != true sets read-only and the muted colour; the next refresh
    // compares true with true and skips the block. Unlocking restores the primary colour the same
    // way.
    if (auto* e = qobject_cast<QLineEdit*>(invite_->editor()); e && e->isReadOnly() != c.inviteLocked()) {
        // A code from an install link stays as it came, and looks fixed.
        e->setReadOnly(c.inviteLocked());
        QPalette pal = e->palette();
        pal.setColor(QPalette::Text,
                     kit::color(c.inviteLocked() ? AppPalette::textMuted : AppPalette::textPrimary));
        e->setPalette(pal);
    }
    const QString status = c.statusText().value_or(QString());
    const bool info = c.statusTone() == StatusTone::info;
    // Both boxes are written each time, one with the message and the other with an empty text.
    // When an error is followed by an info message, the old error therefore does not stay beside
    // it.
    errorStatus_->setText(info ? QString() : status);
    infoStatus_->setText(info ? status : QString());
    confirmButton_->setBusy(c.submitting());
    // The panel follows its body's height.
    bodyChanged();
}

foundation::Task<void> openRegisterDialog(QWidget* over, RegisterDialogDeps deps) {
    // Without a widget there is no window to cover; a finished task lets a caller that awaits it
    // go on at once.
    if (!over) return foundation::Task<void>::ready();
    auto* dialog = new RegisterDialog(std::move(deps), over->window());
    dialog->emailField()->focusEditor();
    // QPointer turns null when the dialog is deleted, so the wait does not keep a dangling
    // pointer.
    return untilClosed(QPointer<AccountDialog>(dialog));
}

// The lambda keeps its own deps and passes a copy on each call, so it can open the dialog many
// times. The clock and the preference store inside are references and must outlive the returned
// function.
std::function<void(QWidget* page)> registerDialogOpener(RegisterDialogDeps deps) {
    return [deps = std::move(deps)](QWidget* page) { openRegisterDialog(page, deps); };
}

}  // namespace brenlow::shell::screens

#include "moc_register_dialog.cpp"
