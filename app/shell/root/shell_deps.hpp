#pragma once
// Everything the root shell is built from: the shared states through their ports, the screens
// of the tabs and the login page as factories, and the hooks of the start-up sequence.
#include <QString>
#include <QWidget>
#include <expected>
#include <functional>

#include "foundation/clock.hpp"
#include "foundation/language.hpp"
#include "foundation/log_service.hpp"
#include "foundation/task.hpp"
#include "shell/root/account_port.hpp"
#include "shell/screens/connection_port.hpp"
#include "shell/screens/shell_context.hpp"

namespace brenlow::shell::tray {
class TrayController;
}

namespace brenlow::shell::root {

// What a tab is built with; the tab watches the shared states itself.
struct TabArgs {
    foundation::AppLanguage language;
    // The CONNECT tab's go-to-PLAN action.
    std::function<void()> goToPlan;
    screens::ShellContext shell;
};
using TabFactory = std::function<QWidget*(QWidget* parent, const TabArgs& args)>;

// The update prompt for the pending check it came from, shown over the shell.
using UpdatePromptFor = std::function<foundation::Task<std::expected<bool, QString>>(screens::ShellContext)>;

struct RootShellDeps {
    foundation::Clock& clock;
    foundation::LogService& log;
    screens::ConnectionPort& connection;
    AccountPort& account;
    foundation::AppLanguage language;
    // Null: no tray this run (the tray callbacks are then never asked).
    tray::TrayController* tray = nullptr;

    TabFactory loginPage;
    TabFactory connectTab;
    TabFactory planTab;
    TabFactory accountTab;
    // Word of node list changes (optional): only the content is refreshed for them.
    std::function<void(QObject* receiver, std::function<void()> onChange)> watchNodeList;

    // Start-up hooks; a missing one is skipped.
    std::function<UpdatePromptFor()> startUpdateCheck;
    std::function<foundation::Task<std::expected<void, QString>>()> cleanupStaleProxy;
    std::function<foundation::Task<std::expected<bool, QString>>(screens::ShellContext)> ensurePrivacyNoticeAccepted;
};

}  // namespace brenlow::shell::root
