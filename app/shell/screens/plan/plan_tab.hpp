#pragma once
// The PLAN tab: the signed-in user's subscription at a glance (name, plan badge, expiry, the
// expired banner, the invite card for regular accounts) and two shortcuts that open the plans
// and orders sheet. It follows the account state and sends no requests of its own.
#include <QAbstractButton>
#include <QWidget>
#include <functional>

#include "account/account_notifier.hpp"
#include "foundation/clock.hpp"
#include "shell/screens/plan/plans_page.hpp"
#include "shell/screens/shell_context.hpp"

class QBoxLayout;
class QScrollArea;

namespace brenlow::shell::kit {
class PanelCard;
}
namespace brenlow::shell::screens {
class TextView;
}

namespace brenlow::shell::screens::plan {

class Badge;

// The warning row: icon, message and a filled button that opens the plans sheet.
class ExpiredBanner : public QWidget {
  public:
    ExpiredBanner(const QString& message, const QString& buttonText, std::function<void()> onPressed,
                  QWidget* parent = nullptr);
    QString message() const;
    QAbstractButton* button() const { return button_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    TextView* message_;
    QAbstractButton* button_;
};

// The account's card: title row, expiry row, the banner when expired, the invite card.
class SubscriptionSummaryCard : public QWidget {
  public:
    struct Deps {
        foundation::Clock& clock;
        foundation::AppLanguage language;
        std::function<void()> openPlans;
        // The invite card; none when not given.
        std::function<QWidget*(QWidget* parent)> inviteCard;
    };
    SubscriptionSummaryCard(Deps deps, QWidget* parent = nullptr);
    // Shows `state` as of the clock's current second; hidden while not signed in.
    void showState(const account::AccountState& state);

    QString title() const;
    QString expiry() const;
    QString planBadge() const;  // empty without one
    ExpiredBanner* banner() const { return banner_; }
    bool bannerShown() const;
    QWidget* inviteCard() const { return invite_; }

  private:
    Deps deps_;
    TextView* title_;
    Badge* badge_ = nullptr;
    QWidget* badgeSlot_;
    TextView* expiry_;
    ExpiredBanner* banner_;
    QWidget* bannerBox_;
    QWidget* invite_ = nullptr;
};

// The two shortcut tiles, side by side from 520 wide, else stacked (plans first).
class PlanShortcuts : public QWidget {
  public:
    PlanShortcuts(foundation::AppLanguage lang, std::function<void(account::AndroidPurchaseSheetMode)> open,
                  QWidget* parent = nullptr);
    bool sideBySide() const;
    QWidget* plansTile() const { return plans_; }
    QWidget* ordersTile() const { return orders_; }

  protected:
    void resizeEvent(QResizeEvent*) override;

  private:
    QBoxLayout* layout_;
    QWidget* plans_;
    QWidget* orders_;
};

class PlanTab : public QWidget {
  public:
    struct Deps {
        account::AccountNotifier& account;
        foundation::Clock& clock;
        ShellContext shell;
        PlansSheetDeps sheet;
        std::function<QWidget*(QWidget* parent)> inviteCard;
        int bottomSafeInset = 0;
    };
    explicit PlanTab(Deps deps, QWidget* parent = nullptr);

    // Opens the plans sheet in `mode` over the window.
    PlansPage* openSheet(account::AndroidPurchaseSheetMode mode);
    SubscriptionSummaryCard* summary() const { return summary_; }
    PlanShortcuts* shortcuts() const { return shortcuts_; }

  private:
    Deps deps_;
    SubscriptionSummaryCard* summary_;
    PlanShortcuts* shortcuts_;
};

}  // namespace brenlow::shell::screens::plan
