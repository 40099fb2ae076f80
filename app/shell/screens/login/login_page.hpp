#pragma once
// What the shell shows in place of the tabs while a login is needed: the e-mail login card with
// Register and Forgot Password, the connected banner with Disconnect while the tunnel is still up,
// or (for an account that needs no login) the connect panel. It waits behind the compact start-up
// indicator until the account state is ready, and cross-fades between its contents.
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <memory>

#include "account/account_notifier.hpp"
#include "foundation/clock.hpp"
#include "foundation/language.hpp"
#include "shell/screens/connection_port.hpp"
#include "shell/screens/login/login_form.hpp"

class QStackedLayout;

namespace brenlow::shell::chrome {
class BusyOverlay;
}
namespace brenlow::shell::kit {
class ActionButton;
class ErrorBanner;
class FormTextField;
class NoticeBox;
}  // namespace brenlow::shell::kit

namespace brenlow::shell::screens {

class LinkButton;
class PulseDot;
class TextView;
class WideButton;

class LoginPage : public QWidget {
  public:
    struct Deps {
        foundation::Clock& clock;
        account::AccountNotifier& account;
        ConnectionPort& connection;
        foundation::AppLanguage language;
        // The registration and reset-password dialogs, opened over the page.
        std::function<void(QWidget* page)> openRegisterDialog;
        std::function<void(QWidget* page)> openResetPasswordDialog;
        std::function<void(const QString& message, qint64 durationMs)> showSnack;
    };
    explicit LoginPage(Deps deps, QWidget* parent = nullptr);
    ~LoginPage() override;

    void submitLogin();
    void onConnectPressed();
    void onDisconnectPressed();
    // A floating snack bar for 2 s; a blank message shows nothing.
    void showSnackMessage(const QString& message);

    LoginContent content() const { return content_; }
    bool busyShown() const;
    bool pulseRunning() const { return pulse_.state() == QAbstractAnimation::Running; }
    const LoginForm& form() const { return *form_; }

    // The parts tests drive.
    kit::FormTextField* emailField() const { return email_; }
    kit::FormTextField* passwordField() const { return password_; }
    kit::ActionButton* loginButton() const { return loginButton_; }
    LinkButton* registerButton() const { return register_; }
    LinkButton* forgotButton() const { return forgot_; }
    kit::NoticeBox* notice() const { return notice_; }
    kit::ErrorBanner* cardErrorBanner() const { return cardBanner_; }
    kit::ErrorBanner* panelErrorBanner() const { return panelBanner_; }
    WideButton* connectButton() const { return connectButton_; }
    WideButton* disconnectButton() const { return disconnectButton_; }
    PulseDot* pulseDot() const { return dot_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget* buildConnectedBanner();
    QWidget* buildLoginCard();
    QWidget* buildConnectPanel();
    void refresh();
    void syncConnectedPulse(foundation::ConnectionStatus status);
    void showContent(LoginContent next, bool animate);
    void focusField(LoginField field);
    // The card has just appeared: typing starts in the e-mail field unless a field of the card
    // already holds the focus or an address was typed.
    void focusEmailIfIdle();

    Deps deps_;
    std::unique_ptr<LoginForm> form_;
    chrome::BusyOverlay* overlay_ = nullptr;
    QWidget* contents_ = nullptr;
    QStackedLayout* stack_ = nullptr;
    QWidget* pages_[3] = {};
    LoginContent content_ = LoginContent::manualLogin;
    bool contentShown_ = false;
    QVariantAnimation pulse_;

    kit::FormTextField* email_ = nullptr;
    kit::FormTextField* password_ = nullptr;
    kit::ActionButton* loginButton_ = nullptr;
    LinkButton* register_ = nullptr;
    LinkButton* forgot_ = nullptr;
    kit::NoticeBox* notice_ = nullptr;
    kit::ErrorBanner* cardBanner_ = nullptr;
    kit::ErrorBanner* panelBanner_ = nullptr;
    WideButton* connectButton_ = nullptr;
    WideButton* disconnectButton_ = nullptr;
    PulseDot* dot_ = nullptr;
};

}  // namespace brenlow::shell::screens
