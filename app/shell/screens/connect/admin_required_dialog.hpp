#pragma once
// The "Administrator Required" dialog that a TUN start or engine switch without administrator
// rights opens: two lines of explanation, "Use System Proxy" as a text button and the primary
// "Confirm" in the accent colour. A tap outside the panel does nothing. What the two answers do
// is the elevation controller's; AdminDialogPresenter opens the dialog when the controller asks
// and tells it of every close.
#include <QPointer>
#include <functional>

#include "foundation/language.hpp"
#include "shell/kit/dialog_frame.hpp"

namespace brenlow::connection {
class ElevationController;
}
namespace brenlow::shell::kit {
class ActionButton;
}

namespace brenlow::shell::screens {
class LinkButton;
}

namespace brenlow::shell::screens::connect {

class AdminRequiredDialog : public kit::DialogFrame {
  public:
    struct Handlers {
        std::function<void()> useSystemProxy;
        std::function<void()> confirm;
    };
    AdminRequiredDialog(foundation::AppLanguage language, Handlers handlers, QWidget* window);

    LinkButton* useSystemProxyButton() const { return useProxy_; }
    kit::ActionButton* confirmButton() const { return confirm_; }

  private:
    Handlers handlers_;
    LinkButton* useProxy_ = nullptr;
    kit::ActionButton* confirm_ = nullptr;
};

class AdminDialogPresenter : public QObject {
  public:
    // `window` gives the window the dialog covers (none while there is no window).
    AdminDialogPresenter(connection::ElevationController& elevation, foundation::AppLanguage language,
                         std::function<QWidget*()> window, QObject* parent = nullptr);
    ~AdminDialogPresenter() override;

    // There is a window to show the dialog over.
    bool hasWindow() const;
    AdminRequiredDialog* dialog() const { return dialog_; }

  private:
    void open();
    void close();

    connection::ElevationController& elevation_;
    foundation::AppLanguage language_;
    std::function<QWidget*()> window_;
    QPointer<AdminRequiredDialog> dialog_;
};

}  // namespace brenlow::shell::screens::connect
