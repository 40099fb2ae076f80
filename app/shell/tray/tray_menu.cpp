/*
 * Builds the tray's entries, whose keys must match the strings TrayController::onTrayMenuItem
 * compares; the entries left empty act as separators, so with connected true the keys run show,
 * empty, disconnect, empty, quit.
 */
#include "shell/tray/tray_menu.hpp"

namespace brenlow::shell::tray {

std::vector<TrayMenuItem> trayMenuItems(bool connected, foundation::AppLanguage language) {
    const auto& l = language;
    return {
        {QStringLiteral("show"), l.pick(QStringLiteral("显示主窗口"), QStringLiteral("Show Window"))},
        {},
        connected ? TrayMenuItem{QStringLiteral("disconnect"), l.pick(QStringLiteral("断开"), QStringLiteral("Disconnect"))}
                  : TrayMenuItem{QStringLiteral("connect"), l.pick(QStringLiteral("连接"), QStringLiteral("Connect"))},
        {},
        {QStringLiteral("quit"), l.pick(QStringLiteral("退出"), QStringLiteral("Quit"))},
    };
}

}  // namespace brenlow::shell::tray
