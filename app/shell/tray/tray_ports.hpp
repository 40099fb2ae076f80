#pragma once
// What the tray controller drives: the notification-area icon and the main window. The Qt forms
// are QtTrayIcon (QSystemTrayIcon with a QMenu) and the app's frame window.
#include <QString>
#include <expected>
#include <functional>
#include <vector>

#include "shell/tray/tray_menu.hpp"

namespace brenlow::shell::tray {

class TrayIconPort {
  public:
    virtual ~TrayIconPort() = default;
    // Fails when the file cannot be read as an icon.
    virtual std::expected<void, QString> setIcon(const QString& path) = 0;
    virtual void setToolTip(const QString& text) = 0;
    // Replaces the whole context menu.
    virtual std::expected<void, QString> setMenu(const std::vector<TrayMenuItem>& items) = 0;
    // Events: the icon's left button (`onActivate`) and a menu item click, by the item's key.
    virtual void setHandlers(std::function<void()> onActivate, std::function<void(const QString& key)> onItem) = 0;
    // A tray host is there to show the icon.
    virtual bool hostAvailable() const = 0;
};

// Window events the tray reacts to.
struct WindowEvents {
    std::function<void()> close;     // only while close prevention is on
    std::function<void()> minimise;
    std::function<void()> restore;
    std::function<void()> focus;
};

class MainWindowPort {
  public:
    virtual ~MainWindowPort() = default;
    // Shows the window, restoring it first when it is minimised.
    virtual void showRestored() = 0;
    virtual void focus() = 0;
    virtual void hide() = 0;
    virtual void minimise() = 0;
    // The frameless set-up and the minimum size (the same as at the window's set-up).
    virtual void applyFrameOptions() = 0;
    // On: the close button produces the close event instead of closing the window.
    virtual void setClosePrevention(bool on) = 0;
    virtual void setEventListener(WindowEvents events) = 0;
};

}  // namespace brenlow::shell::tray
