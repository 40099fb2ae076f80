/*
 * Works out the folders the app uses, in two ways. The methods that return a Result create the
 * folder before giving its path, while the others only compute a path and create nothing.
 */
#include "platform/app_paths.hpp"

#include <system_error>

#include "env_path.hpp"
#include "platform/system_paths.hpp"

namespace platform {

namespace {

tessel::Result<std::filesystem::path> ensure_folder(const std::filesystem::path& p) {
    if (auto made = SystemPaths::create_user_folders(p); !made) return tessel::fail(made.error());
    return p;
}

}  // namespace

std::filesystem::path AppPaths::work_folder_path() {
    // Always set on this platform (the variable, else the user's own folder).
    return SystemPaths::local_app_data().value_or(SystemPaths::state_dir() / "LocalAppData") / "Brenlow";
}

tessel::Result<std::filesystem::path> AppPaths::work_folder() {
    return ensure_folder(work_folder_path());
}

// The work folder stands in only when there is no app data folder; failing to create the folder is
// returned as an error.
tessel::Result<std::filesystem::path> AppPaths::preference_folder() {
    if (auto base = SystemPaths::app_data()) return ensure_folder(*base / "Brenlow");
    return work_folder();
}

// TEMP wins over TMP, and the standard library is asked only when both are unset or empty.
std::filesystem::path AppPaths::temp_folder() {
    if (auto p = env_path("TEMP")) return *p;
    if (auto p = env_path("TMP")) return *p;
    std::error_code ec;
    auto p = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : p;
}

std::filesystem::path AppPaths::executable_folder() {
    auto exe = SystemPaths::current_exe();
    // Callers must test for the empty path, since joining a name to it gives a path relative to
    // the current folder.
    return exe ? exe->parent_path() : std::filesystem::path{};
}

std::filesystem::path AppPaths::current_folder() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path{} : p;
}

}  // namespace platform
