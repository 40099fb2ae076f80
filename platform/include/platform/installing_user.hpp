#pragma once
// The user who runs an installation, seen through an elevation: on Windows the interactive
// user behind the elevated installer; on Linux the user sudo was called by (SUDO_UID), else
// the caller.

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

struct InstallingUser {
    // The account's identity as text (a SID on Windows, the numeric uid on Linux).
    std::string id;
    // That user's local application data folder (their LOCALAPPDATA), as SystemPaths would
    // give it in a process of that user.
    std::filesystem::path local_app_data;

    static std::optional<InstallingUser> current();
};

}  // namespace platform
