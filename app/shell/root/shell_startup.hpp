#pragma once
// The root shell's start-up sequence, run once after its first frame: animation sync, update
// check started, stale proxy cleanup, tray, privacy notice, update prompt, account. Each step
// comes in as a hook, so the order and each failure are decided here without a window.
#include <QString>
#include <expected>
#include <functional>

#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "foundation/task.hpp"

namespace brenlow::shell::root {

// Shows the update prompt with the pending result of the check it came from; true only when a
// mandatory update's dialog was shown and has closed.
using UpdatePrompt = std::function<foundation::Task<std::expected<bool, QString>>()>;

struct StartupSteps {
    std::function<bool()> mounted;
    // Syncs the glow clock with the connection state of now.
    std::function<void()> syncAnimation;
    // Starts the update check without waiting and gives the prompt for its result. Missing: no
    // update.
    std::function<UpdatePrompt()> startUpdateCheck;
    std::function<foundation::Task<std::expected<void, QString>>()> cleanupStaleProxy;
    // Installs the shell's tray callbacks and sets the tray up.
    std::function<std::expected<void, QString>()> initTray;
    // True when the notice is (now) accepted.
    std::function<foundation::Task<std::expected<bool, QString>>()> ensurePrivacyNoticeAccepted;
    std::function<foundation::Task<void>()> initAccount;
};

// How far the sequence got.
enum class StartupOutcome { unmounted, privacyFailed, privacyDeclined, mandatoryUpdate, accountInitialised };

// The stale proxy cleanup bounds itself at 10 s; this catches a hook that does not.
inline constexpr qint64 kStaleProxyCleanupLimitMs = 12000;

foundation::Task<StartupOutcome> runShellStartup(StartupSteps steps, foundation::Clock& clock,
                                                 foundation::LogService& log);

}  // namespace brenlow::shell::root
