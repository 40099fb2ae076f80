#pragma once
// Well-known folders: ProgramData, LOCALAPPDATA and APPDATA on Windows.
// On Linux the same environment variables are honoured when set; otherwise the folders live under
// one state folder: BRENLOW_STATE_DIR, else /var/lib/brenlow for root, else .local/state/brenlow in
// the user's home (HOME, else the home the password database gives the user). The service records
// a user's folders by the same rule, so the app and the service agree on them.

#include <filesystem>
#include <optional>

#include "runtime/io_error.hpp"

namespace platform {

class SystemPaths {
public:
    // The state folder under which the Linux stand-ins live.
    static std::filesystem::path state_dir();
    // C:\ProgramData (PROGRAMDATA): one folder for the whole machine, whichever account asks;
    // else ProgramData below BRENLOW_STATE_DIR when set, else below /var/lib/brenlow.
    static std::filesystem::path program_data();
    // LOCALAPPDATA and APPDATA: the variable when set, else the user's own folder below the state
    // folder (never one that all users share).
    static std::optional<std::filesystem::path> local_app_data();
    static std::optional<std::filesystem::path> app_data();
    // The running executable's full path.
    static std::optional<std::filesystem::path> current_exe();
    // Creates `folder` and its missing parents as folders of the running user that only that user
    // may enter (0700). Folders that exist are left as they are; so is root's system state folder,
    // which other users read ProgramData through: when it is missing it is made with the usual mode.
    static tessel::Status create_user_folders(const std::filesystem::path& folder);
};

}  // namespace platform
