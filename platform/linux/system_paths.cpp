/*
 * Works out the folders the program keeps its data in and creates them. An environment variable
 * wins over each computed default, and the per-user folders hang below the state folder of the
 * effective user. Folder creation uses that same state folder to decide how root's folders are
 * made.
 */
#include "platform/system_paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "env_path.hpp"
#include "file_step_error.hpp"
#include "user_folders.hpp"

namespace platform {

std::optional<std::filesystem::path> home_of(uid_t uid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // An unknown uid gives success with found left null, so both are checked. An entry too long
    // for the buffer also ends as no home.
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
    if (pw.pw_dir == nullptr || *pw.pw_dir == '\0') return std::nullopt;
    return std::filesystem::path(pw.pw_dir);
}

std::filesystem::path user_state_dir(uid_t uid, bool own_process) {
    if (auto p = env_path("BRENLOW_STATE_DIR")) return *p;
    if (uid == 0) return "/var/lib/brenlow";
    // HOME describes the calling process, so it counts only when uid is that process's own user;
    // otherwise the account database decides.
    std::optional<std::filesystem::path> home = own_process ? env_path("HOME") : std::nullopt;
    if (!home) home = home_of(uid);
    return home.value_or("/nonexistent") / ".local/state/brenlow";
}

std::filesystem::path SystemPaths::state_dir() {
    return user_state_dir(::geteuid(), true);
}

std::filesystem::path SystemPaths::program_data() {
    // The machine's folder, the same for every account: the root service writes its token and log
    // there for a normal user's app to read, so it never follows a user's own state folder.
    if (auto p = env_path("PROGRAMDATA")) return *p;
    return env_path("BRENLOW_STATE_DIR").value_or("/var/lib/brenlow") / "ProgramData";
}

std::optional<std::filesystem::path> SystemPaths::local_app_data() {
    if (auto p = env_path("LOCALAPPDATA")) return p;
    return state_dir() / "LocalAppData";
}

std::optional<std::filesystem::path> SystemPaths::app_data() {
    if (auto p = env_path("APPDATA")) return p;
    return state_dir() / "AppData";
}

std::optional<std::filesystem::path> SystemPaths::current_exe() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

tessel::Status SystemPaths::create_user_folders(const std::filesystem::path& folder) {
    const auto target = folder.lexically_normal();
    std::error_code ec;
    // For root, a target at or below the state folder gets that folder made first, with the mode
    // the umask leaves. The loop below would otherwise create it with 0700 and shut other accounts
    // out of everything under it.
    if (::geteuid() == 0) {
        const auto state = state_dir().lexically_normal();
        const auto rel = target.lexically_relative(state);
        if (!rel.empty() && *rel.begin() != "..") {
            std::filesystem::create_directories(state, ec);
            if (ec) return tessel::fail(tessel::IoError::from_error_code(ec));
        }
    }
    std::filesystem::path step;
    for (const auto& part : target) {
        step /= part;
        // A trailing slash yields an empty last part, and the root itself is never created.
        if (part.empty() || part == step.root_path()) continue;
        if (::mkdir(step.c_str(), 0700) == 0) {
            // The exact mode, whatever the umask took away.
            if (::chmod(step.c_str(), 0700) != 0) return std::unexpected(file_step_error("chmod", step, errno));
            continue;
        }
        const int err = errno;
        if (err != EEXIST) return std::unexpected(file_step_error("mkdir", step, err));
        // A folder that already exists keeps its mode; a link to a folder passes too.
        if (!std::filesystem::is_directory(step, ec))
            return tessel::fail(tessel::ErrorKind::AlreadyExists, "not a folder: " + step.string());
    }
    return {};
}

}  // namespace platform
