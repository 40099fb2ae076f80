#pragma once
// The privacy and service notice as a dialog over the shell: the notice text, links to the terms
// and the privacy policy with both addresses, and Decline / Agree & Continue. A tap outside the
// panel does nothing; the dialog ends only through its two actions (or with the window).
#include <QLabel>
#include <functional>

#include "foundation/task.hpp"
#include "shell/kit/dialog_frame.hpp"
#include "shell/screens/privacy/legal_links.hpp"
#include "shell/screens/shell_context.hpp"

namespace brenlow::shell::kit {
class ActionButton;
}

namespace brenlow::shell::screens {

class LinkButton;

class PrivacyNoticeDialog : public kit::DialogFrame {
  public:
    struct Handlers {
        std::function<void(const QString& address)> openLink;
        std::function<void(bool agreed)> closed;  // once; the dialog then deletes itself
    };
    PrivacyNoticeDialog(foundation::AppLanguage language, const LegalPages& pages, Handlers handlers,
                        QWidget* window);

    kit::ActionButton* declineButton() const { return decline_; }
    kit::ActionButton* agreeButton() const { return agree_; }
    LinkButton* termsLink() const { return terms_; }
    LinkButton* privacyLink() const { return privacy_; }
    QLabel* addresses() const { return addresses_; }

  private:
    void finish(bool agreed);
    Handlers handlers_;
    kit::ActionButton* decline_ = nullptr;
    kit::ActionButton* agree_ = nullptr;
    LinkButton* terms_ = nullptr;
    LinkButton* privacy_ = nullptr;
    QLabel* addresses_ = nullptr;
    bool finished_ = false;
};

// Shows the dialog over the shell's window and answers how it closed: true only for Agree &
// Continue; false for Decline and for a dialog that went away with its window.
foundation::Task<bool> runPrivacyNoticeDialog(const ShellContext& shell, const LegalPages& pages,
                                              std::function<void(const QString& address)> openLink);

}  // namespace brenlow::shell::screens
