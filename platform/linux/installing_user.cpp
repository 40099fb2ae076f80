#include "platform/installing_user.hpp"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "env_path.hpp"

namespace platform {
namespace {

std::optional<uid_t> sudo_uid() {
    const char* v = std::getenv("SUDO_UID");
    if (v == nullptr) return std::nullopt;
    const std::string_view text(v);
    unsigned long uid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return static_cast<uid_t>(uid);
}

std::optional<std::filesystem::path> home_of(uid_t uid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
    if (pw.pw_dir == nullptr || *pw.pw_dir == '\0') return std::nullopt;
    return std::filesystem::path(pw.pw_dir);
}

}  // namespace

std::optional<InstallingUser> InstallingUser::current() {
    const uid_t uid = sudo_uid().value_or(::getuid());
    InstallingUser user;
    user.id = std::to_string(uid);
    // SystemPaths' rules, evaluated as that user with that user's HOME.
    if (auto p = env_path("LOCALAPPDATA")) {
        user.local_app_data = *p;
    } else if (auto state = env_path("BRENLOW_STATE_DIR")) {
        user.local_app_data = *state / "LocalAppData";
    } else if (uid == 0) {
        user.local_app_data = "/var/lib/brenlow/LocalAppData";
    } else if (auto home = home_of(uid)) {
        user.local_app_data = *home / ".local/state/brenlow/LocalAppData";
    } else {
        user.local_app_data = "/tmp/brenlow-state/LocalAppData";
    }
    return user;
}

}  // namespace platform
