#pragma once
// The app's notification-area presence, one for the whole run: the tray icon with its menu (show
// the window, connect or disconnect, quit), the window's close turned into a hide to the tray,
// frames paused while the window is hidden or minimised, and the bounded quit.
#include <QLocale>
#include <QObject>
#include <QString>
#include <expected>
#include <functional>

#include "foundation/clock.hpp"
#include "foundation/language.hpp"
#include "foundation/log_service.hpp"
#include "foundation/task.hpp"
#include "shell/tray/render_pause.hpp"
#include "shell/tray/tray_ports.hpp"

namespace brenlow::shell::tray {

// Installed by the root shell; each may be missing.
struct TrayCallbacks {
    std::function<bool()> isConnected;
    std::function<void()> connect;
    std::function<foundation::Task<void>()> disconnect;
};

// What quitting does after the disconnect. Each step is bounded here as well, so a hook that
// never answers cannot keep the process alive.
struct QuitSteps {
    // Stops tessel, killing the child after its limit (the connection's own stop may hang).
    std::function<foundation::Task<void>()> stopCoreForExit;
    // The exit's proxy disable: serialised within 8 s, else immediate within 3 s.
    std::function<foundation::Task<void>()> disableSystemProxyOnExit;
    std::function<void(int code)> exitProcess;
};

class TrayController {
  public:
    struct Deps {
        foundation::Clock& clock;
        foundation::LogService& log;
        MainWindowPort& window;
        TrayIconPort& icon;
        RenderPause& frames;
        QString iconPath;
        QuitSteps quit;
        // The language of the menu: the system locale's, read at each build.
        std::function<QLocale()> systemLocale = [] { return QLocale::system(); };
    };

    static constexpr qint64 kDisconnectLimitMs = 3000;
    static constexpr qint64 kStopCoreLimitMs = 4000;
    // disableSystemProxyOnExit bounds itself at 8 s + 3 s; this only catches a hook that does not.
    static constexpr qint64 kProxyLimitMs = 11500;

    explicit TrayController(Deps deps);

    bool initialized() const { return initialized_; }
    bool quitting() const { return quitting_; }

    // Installs the shell's callbacks (a later call replaces them) and sets the tray up.
    void initTray(TrayCallbacks callbacks);
    // Runs at most once per run; a failure is logged and leaves the app without a tray.
    void setUpTray();
    std::expected<void, QString> buildTrayMenu(foundation::AppLanguage language);
    // Only once the tray is set up; in the system locale's current language.
    std::expected<void, QString> rebuildTrayMenu();
    void onTrayMenuItem(const QString& key);

    void showMainWindow();
    void hideToTray();
    // Without a tray host, or without the icon in it, the window could not be brought back from
    // a hide: it is minimised.
    void onWindowClose();
    void pauseFrames() { deps_.frames.pauseFrames(); }
    void resumeFrames() { deps_.frames.resumeFrames(); }
    // Disconnect (at most 3 s), stop tessel, switch the system proxy off, end the process with
    // code 0. A second quit while one runs does nothing.
    foundation::Task<void> quitApp();

    // The menu of the last build.
    const std::vector<TrayMenuItem>& menu() const { return menu_; }

  private:
    foundation::AppLanguage systemLanguage() const;

    Deps deps_;
    TrayCallbacks callbacks_;
    std::vector<TrayMenuItem> menu_;
    bool initialized_ = false;
    bool iconShown_ = false;
    bool quitting_ = false;
};

// The tray icon file: data/assets/icon/app_icon.ico beside the executable.
QString trayIconPath(const QString& executableDir);

}  // namespace brenlow::shell::tray
