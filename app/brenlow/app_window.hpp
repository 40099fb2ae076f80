#pragma once
// The window's side of the composition root: the shell's collaborators that live beside the
// composition (the ports the root shell binds to, the order service, the privacy gate, the update
// start-up, the administrator dialog) and the `AppDeps` the shell's App is built from. Built after
// the composition and destroyed before it; the App built from `appDeps()` must not outlive it.
#include <QPointer>
#include <QString>
#include <QWidget>

#include <expected>
#include <memory>

#include "account/order_service.hpp"
#include "account/support_texts.hpp"
#include "brenlow/app_composition.hpp"
#include "connection/connection_controller.hpp"
#include "foundation/task.hpp"
#include "platform/url_launcher.hpp"
#include "shell/root/account_port.hpp"
#include "shell/root/shell_deps.hpp"
#include "shell/screens/connect/admin_required_dialog.hpp"
#include "shell/screens/connection_port.hpp"
#include "shell/screens/privacy/privacy_notice.hpp"
#include "shell/screens/shell_context.hpp"
#include "shell/screens/update/update_startup.hpp"
#include "shell/window/app_host.hpp"

namespace brenlow::app {

// The desktop's URL opener (BRENLOW_URL_OPENER, else the desktop's own) over a launcher of its own.
std::unique_ptr<platform::UrlLauncher> platformUrlLauncher();

class AppWindow {
  public:
    AppWindow(AppComposition& composition, platform::UrlLauncher& urls);
    ~AppWindow();
    AppWindow(const AppWindow&) = delete;
    AppWindow& operator=(const AppWindow&) = delete;

    // What shell::frame::App is built from: every hook joined to the composition or to this object.
    shell::frame::AppDeps appDeps();

    // The shell's window once the tabs are built; null before and after.
    QWidget* window() const { return window_.data(); }
    // The states the support chat's diagnostic summary reports.
    account::DiagnosticSnapshot diagnosticSnapshot() const;

  private:
    QWidget* loginPage(QWidget* parent, const shell::root::TabArgs& args);
    QWidget* connectTab(QWidget* parent, const shell::root::TabArgs& args);
    QWidget* planTab(QWidget* parent, const shell::root::TabArgs& args);
    QWidget* accountTab(QWidget* parent, const shell::root::TabArgs& args);
    QWidget* inviteCard(QWidget* parent, const shell::screens::ShellContext& shell);
    void openSupportChat(foundation::AppLanguage language);
    void rememberWindow(const shell::root::TabArgs& args);
    foundation::Task<std::expected<bool, QString>> promptUpdate(shell::screens::ShellContext shell);

    AppComposition& c_;
    platform::UrlLauncher& urls_;
    shell::screens::ControllerConnectionPort<connection::ConnectionController> connectionPort_;
    shell::root::NotifierAccountPort accountPort_;
    account::OrderService orders_;
    shell::screens::PrivacyNotice privacy_;
    shell::screens::UpdateStartup update_;
    shell::screens::connect::AdminDialogPresenter admin_;
    QPointer<QWidget> window_;
};

}  // namespace brenlow::app
