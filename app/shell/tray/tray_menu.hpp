#pragma once
// The tray's context menu, rebuilt as a whole each time: Show Window, Connect or Disconnect, Quit.
#include <QString>
#include <vector>

#include "foundation/language.hpp"

namespace brenlow::shell::tray {

struct TrayMenuItem {
    QString key;  // empty for a separator
    QString label;
    bool separator() const { return key.isEmpty(); }
    bool operator==(const TrayMenuItem&) const = default;
};

std::vector<TrayMenuItem> trayMenuItems(bool connected, foundation::AppLanguage language);

}  // namespace brenlow::shell::tray
