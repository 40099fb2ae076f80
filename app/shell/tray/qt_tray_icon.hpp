#pragma once
// The tray icon on Qt: QSystemTrayIcon with a QMenu that is rebuilt as a whole. A left click
// on the icon activates; the right button pops the menu up (the tray host does that for Qt).
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <memory>

#include "shell/tray/tray_ports.hpp"

namespace brenlow::shell::tray {

class QtTrayIcon final : public QObject, public TrayIconPort {
  public:
    explicit QtTrayIcon(QObject* parent = nullptr);
    ~QtTrayIcon() override;

    std::expected<void, QString> setIcon(const QString& path) override;
    void setToolTip(const QString& text) override;
    std::expected<void, QString> setMenu(const std::vector<TrayMenuItem>& items) override;
    void setHandlers(std::function<void()> onActivate, std::function<void(const QString& key)> onItem) override;
    bool hostAvailable() const override;

    QSystemTrayIcon& icon() { return icon_; }
    QMenu& menu() { return *menu_; }
    // The menu action of `key`, or null.
    QAction* action(const QString& key) const;

  private:
    QSystemTrayIcon icon_;
    std::unique_ptr<QMenu> menu_;
    std::function<void()> onActivate_;
    std::function<void(const QString&)> onItem_;
};

}  // namespace brenlow::shell::tray
