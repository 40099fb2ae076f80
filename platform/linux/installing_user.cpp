/*
 * Works out which user an installation is for, preferring the one who called sudo, and where that
 * user's local application data lives.
 */
#include "platform/installing_user.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "env_path.hpp"
#include "user_folders.hpp"

namespace platform {
namespace {

std::optional<uid_t> sudo_uid() {
    const char* v = std::getenv("SUDO_UID");
    if (v == nullptr) return std::nullopt;
    const std::string_view text(v);
    unsigned long uid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    // The whole text must be digits: "1000" is accepted, "1000x" and "-1" are not.
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return static_cast<uid_t>(uid);
}

}  // namespace

std::optional<InstallingUser> InstallingUser::current() {
    const uid_t uid = sudo_uid().value_or(::getuid());
    InstallingUser user;
    // LOCALAPPDATA wins even when the id came from SUDO_UID.
    user.id = std::to_string(uid);
    // SystemPaths' rule, as in a process of that user.
    if (auto p = env_path("LOCALAPPDATA"))
        user.local_app_data = *p;
    else
        user.local_app_data = user_state_dir(uid, uid == ::geteuid()) / "LocalAppData";
    return user;
}

}  // namespace platform
