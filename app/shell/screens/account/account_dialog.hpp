#pragma once
// What the account dialogs share: the kit's dialog frame over a dimmed window, closed once
// (hidden at once, deleted from the event loop) with word to whoever waits for it, and the wait
// itself for the openers.
#include <QPointer>
#include <functional>

#include "foundation/task.hpp"
#include "shell/kit/dialog_frame.hpp"

namespace brenlow::shell::screens {

class AccountDialog : public kit::DialogFrame {
    Q_OBJECT
  public:
    AccountDialog(Content content, QWidget* window);
    // Once: the subclass's own close, then hidden and deleted later.
    void closeDialog();
    bool closing() const { return closing_; }

  protected:
    virtual void onClose() {}
    // The body's content changed its height: the panel follows.
    void bodyChanged();
    void paintEvent(QPaintEvent*) override;
    // Escape does what Cancel does.
    void keyPressEvent(QKeyEvent*) override;

  private:
    bool closing_ = false;
};

// Shows `dialog` and completes when it has gone (closed, or deleted with its window).
foundation::Task<void> untilClosed(QPointer<AccountDialog> dialog);

}  // namespace brenlow::shell::screens
