#pragma once
// The decisions of the reset-password dialog: which account value both requests carry (the
// typed e-mail, or the signed-in account's name when its masked recovery address is shown), the
// checks in their fixed order, the e-mail code request with a 60 s countdown that lives only while
// the dialog is open, and the single submit that hands the reset to the account notifier.
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "account/account_notifier.hpp"
#include "foundation/clock.hpp"
#include "foundation/language.hpp"
#include "foundation/task.hpp"
#include "shell/screens/account/code_cooldown.hpp"

namespace brenlow::shell::screens {

struct ResetPorts {
    std::function<foundation::Task<account::AccountResult<void>>(QString email)> sendEmailCode;
    std::function<foundation::Task<account::AccountResult<void>>(QString code, QString email,
                                                                 QString password)>
        resetPassword;
};
ResetPorts resetPortsFor(account::AccountNotifier& notifier);

// Opened from the login page: both absent. From Change Password: the account's masked recovery
// address and its display id.
struct ResetTarget {
    std::optional<QString> recoveryEmail;
    std::optional<QString> accountValue;
    // The masked address is shown in place of the e-mail field.
    bool fixed() const { return recoveryEmail && !recoveryEmail->trimmed().isEmpty(); }
    // What both requests carry.
    QString valueFor(const QString& emailField) const;
};

struct ResetInput {
    QString email;
    QString code;
    QString password;
    QString confirm;
};

// An account name without an at sign passes; a value with one must be an e-mail address.
std::optional<QString> checkResetTarget(const QString& value, foundation::AppLanguage language);
// The first problem of the form; `value` is the account value the requests would carry. The
// code is only checked for emptiness: the service judges its form.
std::optional<QString> checkPasswordReset(const QString& value, const ResetInput& input,
                                          foundation::AppLanguage language);

class ResetPasswordController : public QObject {
    Q_OBJECT
  public:
    ResetPasswordController(ResetPorts ports, ResetTarget target, foundation::Clock& clock,
                            foundation::AppLanguage language, QObject* parent = nullptr);
    ~ResetPasswordController() override;

    void close();
    foundation::Task<void> sendCode(QString emailField);
    foundation::Task<void> submit(ResetInput input);

    const ResetTarget& target() const { return target_; }
    bool submitting() const { return submitting_; }
    bool sendingCode() const { return sendingCode_; }
    int cooldownSeconds() const { return cooldown_.seconds(); }
    bool sendCodeEnabled() const { return !sendingCode_ && !cooldown_.waiting(); }
    // Always shown in the error red; replaced by the next message, never cleared.
    const std::optional<QString>& statusText() const { return statusText_; }
    bool isOpen() const { return open_; }

  signals:
    void changed();
    // The password was reset: the dialog closes and shows "Success" while it goes.
    void finished(const QString& message);

  private:
    void setStatusText(const QString& text);

    ResetPorts ports_;
    ResetTarget target_;
    foundation::AppLanguage language_;
    CodeCooldown cooldown_;
    bool open_ = true;
    bool submitting_ = false;
    bool sendingCode_ = false;
    std::optional<QString> statusText_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brenlow::shell::screens
