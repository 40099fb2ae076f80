#pragma once
// The ACCOUNT tab: who is signed in with the plan and its expiry, the settings (engine mode,
// Change Password, Terms of Service, Support Chat) and the account actions Logout and Cancel
// Account. It shows the notifier's state and follows every change of it; the shell builds it
// only for an account that needs no login.
#include <QUrl>
#include <QWidget>
#include <functional>

#include "account/account_notifier.hpp"
#include "foundation/clock.hpp"
#include "foundation/language.hpp"
#include "foundation/task.hpp"
#include "shell/screens/privacy/legal_links.hpp"
#include "shell/screens/shell_context.hpp"

class QScrollArea;

namespace brenlow::shell::screens {

class AccountMenuEntry;
class AccountInfoTile;
class PlanBadge;
class TextView;

class AccountTab : public QWidget {
  public:
    struct Deps {
        foundation::Clock& clock;
        account::AccountNotifier& account;
        // The window the dialogs open over, the language and the snack bar.
        ShellContext shell;
        LegalPages legalPages;
        // The URL launcher; its answer is not looked at.
        std::function<void(const QUrl& url)> openUrl;
        // The engine row of the mode selectors (System Proxy / TUN), built into the Settings card.
        std::function<QWidget*(QWidget* parent)> engineSelector;
        // Pushes the support chat as a full page.
        std::function<void()> openSupportChat;
    };
    explicit AccountTab(Deps deps, QWidget* parent = nullptr);

    void changePassword();
    void openTerms();
    void openSupportChat();
    // Signs out at once, without asking.
    foundation::Task<void> logout();
    foundation::Task<void> cancelAccount();

    QString shownName() const;
    QString shownPlan() const;
    QString shownExpiry() const;
    AccountMenuEntry* entry(const QString& label) const;
    QScrollArea* scrollArea() const { return scroll_; }

  private:
    QWidget* buildHeader();
    void refresh();

    Deps deps_;
    QScrollArea* scroll_ = nullptr;
    TextView* name_ = nullptr;
    PlanBadge* badge_ = nullptr;
    AccountInfoTile* expiry_ = nullptr;
    AccountInfoTile* plan_ = nullptr;
};

}  // namespace brenlow::shell::screens
