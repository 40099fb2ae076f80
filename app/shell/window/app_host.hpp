#pragma once
// The app's start, for main: the steps before the window (platform information, the invite
// pick-up started, the elevation resume), then the window with the root shell, the tray and the
// frame pause. main builds the collaborators, makes one App and starts it before the event loop:
//
//     brenlow::shell::frame::App app(deps);
//     auto started = app.start();
//     return qapp.exec();
#include <QLocale>
#include <QString>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "foundation/task.hpp"
#include "shell/root/shell_deps.hpp"
#include "shell/tray/qt_tray_icon.hpp"
#include "shell/tray/render_pause.hpp"
#include "shell/tray/tray_controller.hpp"
#include "shell/window/app_frame.hpp"

namespace brenlow::shell::frame {

struct AppDeps {
    foundation::Clock& clock;
    foundation::LogService& log;
    screens::ConnectionPort& connection;
    root::AccountPort& account;

    // Screens.
    root::TabFactory loginPage;
    root::TabFactory connectTab;
    root::TabFactory planTab;
    root::TabFactory accountTab;
    std::function<void(QObject* receiver, std::function<void()> onChange)> watchNodeList;

    // The root shell's start-up.
    std::function<root::UpdatePromptFor()> startUpdateCheck;
    std::function<foundation::Task<std::expected<void, QString>>()> cleanupStaleProxy;
    std::function<foundation::Task<std::expected<bool, QString>>(screens::ShellContext)> ensurePrivacyNoticeAccepted;

    // Before the window.
    std::function<foundation::Task<void>()> initPlatformInfo;
    // Started, not waited for.
    std::function<void()> pickUpPendingInviteCode;
    std::function<foundation::Task<void>()> resumeElevationAtStartup;
    // The connection controller's mount hook.
    std::function<void(const QString& mark)> recordAppMount;

    // Quit: tessel's stop for the exit and the proxy's exit disable. Without `exitProcess`, the
    // event loop ends with the code and the process is ended 3 s later if it has not by then.
    tray::QuitSteps quit;
    // Empty: data/assets/icon/app_icon.ico beside the executable.
    QString trayIconPath;
    // The locale proposed for the interface (none: the system's) and the tray menu's locale.
    std::optional<QLocale> proposedLocale;
    std::function<QLocale()> systemLocale = [] { return QLocale::system(); };
};

// Ends the event loop with `code`, and the process 3 s later should its teardown hang.
void endProcess(int code);

class App {
  public:
    explicit App(AppDeps deps);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // main's steps in order; done once the window is shown.
    foundation::Task<void> start();

    foundation::AppLanguage language() const { return language_; }
    AppFrame* frame() const { return frame_.get(); }
    tray::TrayController& tray() { return *tray_; }
    tray::QtTrayIcon& trayIcon() { return *trayIcon_; }
    tray::RenderPause& frames() { return *frames_; }
    tray::FrameDriver& frameDriver() { return *driver_; }

  private:
    // Forwards to the frame once it exists.
    class WindowProxy;

    AppDeps deps_;
    foundation::AppLanguage language_;
    std::unique_ptr<tray::FrameDriver> driver_;
    std::unique_ptr<tray::RenderPause> frames_;
    std::unique_ptr<tray::QtTrayIcon> trayIcon_;
    std::unique_ptr<WindowProxy> window_;
    std::unique_ptr<tray::TrayController> tray_;
    std::unique_ptr<AppFrame> frame_;
};

}  // namespace brenlow::shell::frame
