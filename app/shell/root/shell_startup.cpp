/*
 * Runs the start-up steps in a fixed order as one coroutine, skipping the empty ones. Failures of
 * the cleanup, the tray and the update prompt are logged and passed over, while an unaccepted or
 * failed privacy notice or a mandatory update ends the sequence before the account is initialised.
 * The outcome tells where it stopped.
 */
#include "shell/root/shell_startup.hpp"

#include <optional>

namespace brenlow::shell::root {

using foundation::Task;

// The steps are taken by value and live in the coroutine; clock and log are references and must
// outlive it.
Task<StartupOutcome> runShellStartup(StartupSteps steps, foundation::Clock& clock, foundation::LogService& log) {
    if (steps.mounted && !steps.mounted()) co_return StartupOutcome::unmounted;
    if (steps.syncAnimation) steps.syncAnimation();

    // Runs on while the cleanup, the tray and the notice go; only the prompt waits for it.
    UpdatePrompt prompt = steps.startUpdateCheck ? steps.startUpdateCheck() : UpdatePrompt();

    // A failed or stuck cleanup never holds the start-up: the tray, the notice and the account
    // still come.
    if (steps.cleanupStaleProxy) {
        Task<std::expected<void, QString>> cleaning = steps.cleanupStaleProxy();
        auto bounded = foundation::withTimeout(clock, cleaning, kStaleProxyCleanupLimitMs);
        // Two layers: an empty optional means that the time limit came first, a value holding an
        // error that the cleanup itself failed.
        const std::optional<std::expected<void, QString>> cleaned = co_await bounded;
        if (!cleaned)
            log.logWarn(QStringLiteral("Proxy"), QStringLiteral("stale proxy cleanup did not finish in 12 s, going on"));
        else if (!*cleaned)
            log.logWarn(QStringLiteral("Proxy"), QStringLiteral("stale proxy cleanup failed, going on: ") + cleaned->error());
    }

    if (steps.initTray) {
        if (auto tray = steps.initTray(); !tray)
            log.logError(QStringLiteral("Tray"), QStringLiteral("init failed: ") + tray.error());
    }

    // Without a notice step the start-up counts as accepted.
    bool accepted = true;
    if (steps.ensurePrivacyNoticeAccepted) {
        Task<std::expected<bool, QString>> asking = steps.ensurePrivacyNoticeAccepted();
        const std::expected<bool, QString> answer = co_await asking;
        if (!answer) {
            log.logError(QStringLiteral("App"), QStringLiteral("privacy notice failed: ") + answer.error());
            co_return StartupOutcome::privacyFailed;
        }
        accepted = *answer;
    }
    if (!accepted) co_return StartupOutcome::privacyDeclined;
    // Asked again, since the shell may have gone during the awaits above.
    if (steps.mounted && !steps.mounted()) co_return StartupOutcome::unmounted;

    // Stays false when there is no prompt or it fails, so the account is still initialised.
    bool mandatory = false;
    if (prompt) {
        Task<std::expected<bool, QString>> showing = prompt();
        const std::expected<bool, QString> shown = co_await showing;
        if (!shown)
            log.logWarn(QStringLiteral("Update"), QStringLiteral("show update dialog failed: ") + shown.error());
        else
            mandatory = *shown;
    }
    if (mandatory) co_return StartupOutcome::mandatoryUpdate;

    if (steps.initAccount) {
        Task<void> initialising = steps.initAccount();
        co_await initialising;
    }
    co_return StartupOutcome::accountInitialised;
}

}  // namespace brenlow::shell::root
