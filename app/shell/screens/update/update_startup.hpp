#pragma once
// The self-update as the root shell's start-up sequence uses it: the check started right after
// the first frame and not waited for, and, once the privacy notice is accepted, the prompt.
#include <optional>

#include "foundation/task.hpp"
#include "shell/screens/shell_context.hpp"
#include "shell/screens/update/update_dialog_controller.hpp"
#include "update/update_info.hpp"

namespace brenlow::shell::screens {

class UpdateStartup {
  public:
    explicit UpdateStartup(UpdateDialogDeps deps) : deps_(std::move(deps)) {}

    // Starts the one check of this run; a second call keeps the first.
    void startCheck();
    // True when a mandatory update was shown: the start-up sequence ends there. Without a
    // started check there is nothing to show.
    foundation::Task<bool> prompt(ShellContext shell);

  private:
    UpdateDialogDeps deps_;
    foundation::Task<std::optional<update::UpdateInfo>> pending_;
};

}  // namespace brenlow::shell::screens
