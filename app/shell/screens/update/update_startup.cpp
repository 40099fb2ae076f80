/*
 * Holds the start-up update check as a task between two calls: startCheck() starts it, and
 * prompt() later hands it to the dialog's prompt, which does the waiting.
 */
#include "shell/screens/update/update_startup.hpp"

#include "shell/screens/update/update_dialog.hpp"
#include "update/update_service.hpp"

namespace brenlow::shell::screens {

void UpdateStartup::startCheck() {
    if (pending_.valid()) return;
    pending_ = update::UpdateService(deps_.prefs, deps_.clock, deps_.log, deps_.settings).checkForUpdate();
}

// Passes copies of the task and the dependencies, so pending_ stays valid and startCheck() still
// starts no second check afterwards.
foundation::Task<bool> UpdateStartup::prompt(ShellContext shell) {
    if (!pending_.valid()) return foundation::Task<bool>::ready(false);
    return showUpdatePrompt(std::move(shell), pending_, deps_);
}

}  // namespace brenlow::shell::screens
