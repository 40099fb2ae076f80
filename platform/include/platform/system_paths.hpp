#pragma once
// Well-known folders: ProgramData, LOCALAPPDATA and APPDATA on Windows.
// On Linux the same environment variables are honoured when set; otherwise the folders live under
// one state folder (BRENLOW_STATE_DIR, else /var/lib/brenlow for root, else ~/.local/state/brenlow).

#include <filesystem>
#include <optional>

namespace platform {

class SystemPaths {
public:
    // The state folder under which the Linux stand-ins live.
    static std::filesystem::path state_dir();
    // C:\ProgramData (PROGRAMDATA).
    static std::filesystem::path program_data();
    // LOCALAPPDATA and APPDATA; empty optional when neither the variable nor a fallback applies.
    static std::optional<std::filesystem::path> local_app_data();
    static std::optional<std::filesystem::path> app_data();
    // The running executable's full path.
    static std::optional<std::filesystem::path> current_exe();
};

}  // namespace platform
