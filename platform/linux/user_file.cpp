#include "platform/user_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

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
