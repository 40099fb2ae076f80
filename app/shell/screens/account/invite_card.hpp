#pragma once
// The invite card at the bottom of the PLAN tab's summary: "Invite Link" with Copy Link (only for
// a valid code) and the reward sentence. It shows its model and copies the link to the clipboard.
#include <QWidget>
#include <functional>

#include "shell/screens/account/invite_card_model.hpp"
#include "shell/screens/shell_context.hpp"

namespace brenlow::shell::screens {

class PillButton;
class TextView;

class InviteCard : public QWidget {
  public:
    struct Deps {
        InviteCardModel& model;
        ShellContext shell;
        QString siteRoot;  // webSiteRootFromEnvironment() in the app
        // Puts text on the clipboard; the system clipboard when not set.
        std::function<void(const QString&)> copyText;
    };
    explicit InviteCard(Deps deps, QWidget* parent = nullptr);

    void copyLink();
    QString link() const;
    PillButton* copyButton() const { return copy_; }
    TextView* rewardText() const { return reward_; }

  private:
    void refresh();
    Deps deps_;
    TextView* title_ = nullptr;
    PillButton* copy_ = nullptr;
    TextView* reward_ = nullptr;
};

}  // namespace brenlow::shell::screens
