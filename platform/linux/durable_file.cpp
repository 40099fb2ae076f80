/*
 * Replaces a file so that a crash leaves either the old or the new contents: the bytes are written
 * and synced under a temporary name, renamed over the target, and the folder is synced. The order
 * matters, because a rename that reached the disk before the data could leave a damaged target.
 * Both names must be on one file system, or the rename fails.
 */
#include "platform/durable_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "file_step_error.hpp"
#include "owned_fd.hpp"

namespace platform {
namespace {

tessel::Status write_and_sync(const std::filesystem::path& temp, std::string_view bytes) {
    // Never through a link: the service writes as the system into folders a user can change.
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(file_step_error("create", temp, errno));
    return write_whole_and_sync(fd, temp, bytes);
}

tessel::Status sync_directory(const std::filesystem::path& target) {
    std::filesystem::path dir = target.parent_path();
    // A bare file name has no parent path and lies in the current folder.
    if (dir.empty()) dir = ".";
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(file_step_error("open directory", dir, errno));
    if (::fsync(fd.get()) != 0) return std::unexpected(file_step_error("fsync", dir, errno));
    return {};
}

}  // namespace

tessel::Status replace_file_durably(const std::filesystem::path& target, const std::filesystem::path& temp,
                                    std::string_view bytes) {
    if (auto st = write_and_sync(temp, bytes); !st) {
        ::unlink(temp.c_str());
        return st;
    }
    return move_into_place_durably(temp, target);
}

tessel::Status move_into_place_durably(const std::filesystem::path& temp, const std::filesystem::path& target) {
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        // Kept for the message, since unlink may change errno.
        const int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(file_step_error(fmt::format("rename {} to", temp.string()), target, err));
    }
    // Makes the rename itself durable. If this fails, the caller gets an error although the target
    // already has the new contents.
    return sync_directory(target);
}

}  // namespace platform
