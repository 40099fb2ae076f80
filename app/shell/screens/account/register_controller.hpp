#pragma once
// The decisions of the registration dialog, kept out of its widgets: the local checks in their
// fixed order, the e-mail whitelist message, whether the trial notice shows, the invite prefill
// from a pending code, the e-mail code request with its stored 60 s cooldown and the single
// submit that hands the registration to the account notifier.
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "account/account_notifier.hpp"
#include "account/account_service.hpp"
#include "account/account_state.hpp"
#include "account/input_rules.hpp"
#include "foundation/clock.hpp"
#include "foundation/language.hpp"
#include "foundation/preference_store.hpp"
#include "foundation/task.hpp"
#include "shell/screens/account/code_cooldown.hpp"

namespace brenlow::shell::screens {

inline const QString kRegisterCooldownKey = QStringLiteral("register_email_code_cooldown_until_ms");

// What the dialog needs of the account side; registerPortsFor wires the real notifier and service.
struct RegisterPorts {
    std::function<foundation::Task<account::AccountResult<void>>(QString email)> sendEmailCode;
    std::function<foundation::Task<account::AccountResult<void>>(
        QString email, QString code, std::optional<QString> invite, QString password)>
        registerAccount;
    std::function<foundation::Task<account::EmailWhitelist>()> fetchEmailWhitelist;
    std::function<std::optional<QString>()> readPendingInviteCode;
    std::function<bool()> isPendingInviteCodeLocked;
};
RegisterPorts registerPortsFor(account::AccountNotifier& notifier, account::AccountService& service);

struct RegisterInput {
    QString email;
    QString code;
    QString invite;
    QString password;
    QString confirm;
};

// "@a.com, @b.com": each suffix after an at sign.
QString suffixListText(const QStringList& suffixes);
QString whitelistRefusal(const account::EmailWhitelist& whitelist, foundation::AppLanguage language);
// The first problem of the e-mail alone (empty, format, whitelist), for Send Code; `email` is
// already trimmed and lower-cased.
std::optional<QString> checkRegisterEmail(const QString& email, const account::EmailWhitelist& whitelist,
                                          foundation::AppLanguage language);
// The first problem of the whole form, in the dialog's order.
std::optional<QString> checkRegistration(const RegisterInput& input, const account::EmailWhitelist& whitelist,
                                         foundation::AppLanguage language);
// The trial notice: a trial with traffic left that has not run out (`nowSeconds`: Unix seconds).
bool willClaimTrial(const account::AccountState& state, qint64 nowSeconds);

enum class StatusTone { error, info };

class RegisterController : public QObject {
    Q_OBJECT
  public:
    struct Fields {
        std::function<QString()> inviteText;                // what the invite field holds now
        std::function<void(const QString&)> setInviteText;  // prefill
    };
    RegisterController(RegisterPorts ports, foundation::Clock& clock, foundation::PreferenceStore& prefs,
                       foundation::AppLanguage language, Fields fields, QObject* parent = nullptr);
    ~RegisterController() override;

    // The dialog's start: restores the cooldown, prefills the invite code and loads the whitelist,
    // side by side, none awaited.
    void open();
    // The dialog has gone: late answers change nothing and show nothing.
    void close();

    foundation::Task<void> sendCode(QString emailText);
    foundation::Task<void> submit(RegisterInput input);

    bool submitting() const { return submitting_; }
    bool sendingCode() const { return sendingCode_; }
    bool inviteLocked() const { return inviteLocked_; }
    int cooldownSeconds() const { return cooldown_.seconds(); }
    bool sendCodeEnabled() const { return !sendingCode_ && !cooldown_.waiting(); }
    const std::optional<QString>& statusText() const { return statusText_; }
    StatusTone statusTone() const { return tone_; }
    const account::EmailWhitelist& whitelist() const { return whitelist_; }
    // The e-mail field's hint: the suffix list while the whitelist is on.
    QString emailHint() const;
    bool isOpen() const { return open_; }

  signals:
    void changed();
    // Registered: the dialog closes.
    void finished();

  private:
    foundation::Task<void> loadWhitelist();
    void showError(const QString& text);
    void showInfo(const QString& text);

    RegisterPorts ports_;
    foundation::AppLanguage language_;
    Fields fields_;
    CodeCooldown cooldown_;
    bool open_ = true;
    bool submitting_ = false;
    bool sendingCode_ = false;
    bool inviteLocked_ = false;
    std::optional<QString> statusText_;
    StatusTone tone_ = StatusTone::error;
    account::EmailWhitelist whitelist_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brenlow::shell::screens
