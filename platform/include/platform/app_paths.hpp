#pragma once
// The app's folders. The work folder holds tessel's files (configuration, rule sets, state):
// "Brenlow" under LOCALAPPDATA, else under APPDATA, else the executable's folder. The
// preference folder holds the key-value preference file; TEMP is the system's temporary folder.
// On Linux the variables are honoured when set and fall back to the state folder (SystemPaths).

#include <filesystem>

#include "runtime/io_error.hpp"

namespace platform {

class AppPaths {
  public:
    // Created (with parents) when missing.
    static tessel::Result<std::filesystem::path> work_folder();
    // Where the preference file lives; created when missing.
    static tessel::Result<std::filesystem::path> preference_folder();
    // TEMP, else TMP, else the system's temporary folder.
    static std::filesystem::path temp_folder();
    // The running program's folder (empty when it cannot be read).
    static std::filesystem::path executable_folder();
    static std::filesystem::path current_folder();
};

}  // namespace platform
