#pragma once
// The app's top window and what lies directly below it. AppFrame is the frameless window (title
// "Brenlow", the app's theme) whose close the tray turns into a hide; AppRoot, its only child,
// holds the root shell and tells the connection controller when the app is mounted and when it
// comes back to the foreground.
#include <QWidget>
#include <functional>

#include "foundation/log_service.hpp"
#include "shell/root/root_shell.hpp"
#include "shell/tray/tray_ports.hpp"

namespace brenlow::shell::frame {

class AppRoot : public QWidget {
  public:
    // `recordAppMount` receives "app_mount" after the first frame and "foreground" on every
    // return to the foreground.
    AppRoot(root::RootShellDeps shell, foundation::LogService& log, std::function<void(const QString&)> recordAppMount,
            QWidget* parent);
    root::RootShell& shell() const { return *shell_; }
    // The application's lifecycle: a return to the foreground is logged and recorded.
    void onApplicationStateChanged(Qt::ApplicationState state);

  private:
    foundation::LogService& log_;
    std::function<void(const QString&)> recordAppMount_;
    root::RootShell* shell_;
    bool wasActive_ = false;
    bool seenActive_ = false;
};

class AppFrame : public QWidget, public tray::MainWindowPort {
  public:
    AppFrame(root::RootShellDeps shell, foundation::LogService& log, std::function<void(const QString&)> recordAppMount,
             QWidget* parent = nullptr);

    AppRoot& appRoot() const { return *root_; }
    root::RootShell& shell() const { return root_->shell(); }
    bool closePrevented() const { return closePrevention_; }
    // A close while nothing prevents it (before the tray set-up): the app ends.
    void setUnpreventedClose(std::function<void()> onClose) { unpreventedClose_ = std::move(onClose); }

    // tray::MainWindowPort
    void showRestored() override;
    void focus() override;
    void hide() override { QWidget::hide(); }
    void minimise() override { showMinimized(); }
    void applyFrameOptions() override;
    void setClosePrevention(bool on) override { closePrevention_ = on; }
    void setEventListener(tray::WindowEvents events) override { events_ = std::move(events); }

  protected:
    void closeEvent(QCloseEvent* e) override;
    void changeEvent(QEvent* e) override;
    bool event(QEvent* e) override;

  private:
    AppRoot* root_;
    tray::WindowEvents events_;
    std::function<void()> unpreventedClose_;
    bool closePrevention_ = false;
};

}  // namespace brenlow::shell::frame
