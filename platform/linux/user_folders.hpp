#pragma once
// The per-user state folder behind SystemPaths' folders and the folder the service records for
// the user who installed it: one rule for both.

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace platform {

// The home folder the password database gives `uid`; nothing when it has none.
std::optional<std::filesystem::path> home_of(uid_t uid);

// BRENLOW_STATE_DIR when set; /var/lib/brenlow for root; else .local/state/brenlow in the user's
// home: HOME when `own_process` (the variable is that user's own), else the password database's.
// A user with no home at all gets the folder of the no-home convention (/nonexistent), which
// cannot be created, rather than one under a folder all users share.
std::filesystem::path user_state_dir(uid_t uid, bool own_process);

}  // namespace platform
