#include "platform/user_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "file_step_error.hpp"

namespace platform {
namespace {

tessel::Status check_user_file(int fd, const std::filesystem::path& path, UserFileMode mode) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(file_step_error("stat", path, errno));
    if (!S_ISREG(st.st_mode))
        return tessel::fail(tessel::ErrorKind::InvalidInput,
                            "open " + path.string() + ": not a regular file");
    if (st.st_uid != ::geteuid() || st.st_nlink != 1)
        return tessel::fail(tessel::ErrorKind::PermissionDenied,
                            "open " + path.string() + ": belongs to another user or has other names");
    if ((st.st_mode & 07077) != 0 && ::fchmod(fd, 0600) != 0)
        return std::unexpected(file_step_error("chmod", path, errno));
    // Emptied only once it is known to be ours.
    if (mode == UserFileMode::truncate && ::ftruncate(fd, 0) != 0)
        return std::unexpected(file_step_error("truncate", path, errno));
    return {};
}

// A real folder of this user that nobody else may write into; narrowed to the user alone.
bool usable_user_folder(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return false;
    return (st.st_mode & 07777) == 0700 || ::chmod(path.c_str(), 0700) == 0;
}

}  // namespace

tessel::Result<std::filesystem::path> user_folder(const std::filesystem::path& base, std::string_view name) {
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    if (ec) return tessel::fail(tessel::ErrorKind::Other, "create " + base.string() + ": " + ec.message());
    const std::string own = fmt::format("{}-{}", name, ::geteuid());
    const std::filesystem::path fixed = base / own;
    if ((::mkdir(fixed.c_str(), 0700) == 0 || errno == EEXIST) && usable_user_folder(fixed)) return fixed;
    std::string fresh = (base / (own + "-XXXXXX")).string();
    if (::mkdtemp(fresh.data()) == nullptr) return std::unexpected(file_step_error("mkdtemp", fresh, errno));
    return std::filesystem::path(fresh);
}

tessel::Result<int> open_user_file(const std::filesystem::path& path, UserFileMode mode) {
    const int flags =
        O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (mode == UserFileMode::append ? O_APPEND : 0);
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return std::unexpected(file_step_error("open", path, errno));
    if (auto ok = check_user_file(fd, path, mode); !ok) {
        ::close(fd);
        return std::unexpected(ok.error());
    }
    return fd;
}

}  // namespace platform
