#pragma once
// The app's folders. The work folder holds tessel's files (configuration, rule sets, state):
// "Brenlow" in the user's local application-data folder (SystemPaths::local_app_data: LOCALAPPDATA,
// else the user's own folder the service also records for that user), never the executable's
// folder nor one all users share. The preference folder holds the key-value preference file
// ("Brenlow" under APPDATA); TEMP is the system's temporary folder. Folders made here are the
// user's own (0700).

#include <filesystem>

#include "runtime/io_error.hpp"

namespace platform {

class AppPaths {
  public:
    // Where the work folder is, whether or not it exists yet.
    static std::filesystem::path work_folder_path();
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
