#include "platform/system_paths.hpp"

#include <unistd.h>

#include <cstdlib>

#include "env_path.hpp"

namespace platform {

std::filesystem::path SystemPaths::state_dir() {
    if (auto p = env_path("BRENLOW_STATE_DIR")) return *p;
    if (::geteuid() == 0) return "/var/lib/brenlow";
    if (auto home = env_path("HOME")) return *home / ".local/state/brenlow";
    return "/tmp/brenlow-state";
}

std::filesystem::path SystemPaths::program_data() {
    if (auto p = env_path("PROGRAMDATA")) return *p;
    return state_dir() / "ProgramData";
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

}  // namespace platform
