/*
 * Puts the tray port onto Qt's tray icon and one menu object that lives as long as the icon. The
 * signals are connected once, in the constructor, and the slots look up the handlers when an event
 * arrives. Menu items carry their key as action data, which is how a triggered action finds its
 * way back to the caller's item.
 */
#include "shell/tray/qt_tray_icon.hpp"

#include <QAction>
#include <QFileInfo>
#include <QIcon>
#include <QImageReader>

namespace brenlow::shell::tray {

// The handlers may be set or replaced at any time after this; until then clicks do nothing. Only
// the Trigger reason activates, so double and middle clicks are ignored here.
QtTrayIcon::QtTrayIcon(QObject* parent) : QObject(parent), menu_(std::make_unique<QMenu>()) {
    icon_.setContextMenu(menu_.get());
    connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger && onActivate_) onActivate_();
    });
    connect(menu_.get(), &QMenu::triggered, this, [this](QAction* a) {
        const QString key = a->data().toString();
        // Only items of the current menu carry a key.
        if (!key.isEmpty() && onItem_) onItem_(key);
    });
}

// The icon does not own the menu, and menu_ is destroyed before icon_ (reverse order of
// declaration), so the pointer is taken out first.
QtTrayIcon::~QtTrayIcon() {
    icon_.hide();
    icon_.setContextMenu(nullptr);
}

// Both checks come before the icon is touched: on an error the former icon, if there was one,
// stays as it was.
std::expected<void, QString> QtTrayIcon::setIcon(const QString& path) {
    if (!QFileInfo::exists(path)) return std::unexpected(QStringLiteral("icon file missing: ") + path);
    // QIcon takes any path; only an image that decodes makes an icon the tray can show.
    if (QImageReader(path).read().isNull()) return std::unexpected(QStringLiteral("icon file unreadable: ") + path);
    const QIcon icon(path);
    icon_.setIcon(icon);
    icon_.show();
    return {};
}

void QtTrayIcon::setToolTip(const QString& text) { icon_.setToolTip(text); }

// clear() deletes the old actions, so a pointer obtained from action() must not be kept across a
// call. The QMenu itself stays, and with it the icon's link and the triggered connection.
std::expected<void, QString> QtTrayIcon::setMenu(const std::vector<TrayMenuItem>& items) {
    menu_->clear();
    for (const TrayMenuItem& item : items) {
        if (item.separator()) {
            menu_->addSeparator();
            continue;
        }
        QAction* a = menu_->addAction(item.label);
        a->setData(item.key);
    }
    return {};
}

void QtTrayIcon::setHandlers(std::function<void()> onActivate, std::function<void(const QString& key)> onItem) {
    onActivate_ = std::move(onActivate);
    onItem_ = std::move(onItem);
}

bool QtTrayIcon::hostAvailable() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

QAction* QtTrayIcon::action(const QString& key) const {
    for (QAction* a : menu_->actions())
        if (a->data().toString() == key) return a;
    return nullptr;
}

}  // namespace brenlow::shell::tray
