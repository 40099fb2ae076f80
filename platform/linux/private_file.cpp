#include "platform/private_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "file_step_error.hpp"
#include "platform/durable_file.hpp"
#include "owned_fd.hpp"

namespace platform {
namespace {

tessel::Result<std::pair<uid_t, gid_t>> owner_of(const InstallingUser& user) {
    unsigned long uid = 0;
    auto [end, ec] = std::from_chars(user.id.data(), user.id.data() + user.id.size(), uid);
    if (user.id.empty() || ec != std::errc{} || end != user.id.data() + user.id.size())
        return tessel::fail(tessel::ErrorKind::InvalidInput, fmt::format("not a user id: {}", user.id));
    gid_t gid = static_cast<gid_t>(-1);  // unchanged when the user has no entry
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
        gid = pw.pw_gid;
    return std::pair{static_cast<uid_t>(uid), gid};
}

tessel::Status write_temp(const std::filesystem::path& temp, std::string_view bytes, uid_t uid, gid_t gid) {
    // A leftover of an interrupted write, or a planted link, goes first: the new file is always
    // ours (O_EXCL), never reached through a link (O_NOFOLLOW).
    ::unlink(temp.c_str());
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(file_step_error("create", temp, errno));
    // Owner first, then the mode: chown may clear bits, and nobody else may read in between.
    if (::fchown(fd.get(), uid, gid) != 0) return std::unexpected(file_step_error("chown", temp, errno));
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(file_step_error("chmod", temp, errno));
    return write_whole_and_sync(fd, temp, bytes);
}

}  // namespace

tessel::Status write_private_file(const std::filesystem::path& target, std::string_view bytes,
                                  const InstallingUser& reader) {
    auto owner = owner_of(reader);
    if (!owner) return tessel::fail(owner.error());
    auto temp = target;
    temp += fmt::format(".tmp-{}", ::getpid());
    if (auto st = write_temp(temp, bytes, owner->first, owner->second); !st) {
        ::unlink(temp.c_str());
        return st;
    }
    return move_into_place_durably(temp, target);
}

}  // namespace platform
