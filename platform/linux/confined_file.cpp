/*
 * Opens and creates paths one step at a time, each relative to the descriptor of the folder before
 * it and without following links, so swapping a folder for a link during the walk cannot lead it
 * elsewhere. ensure_users_folder creates missing steps and gives them to the user;
 * read_confined_file goes down to a regular file and reads it within a size and a time limit.
 * lexically_below compares path text alone and never touches the disk, so it cannot notice links.
 * Paths must be absolute, and "." and ".." steps are refused because they would defeat a
 * comparison by name.
 */
#include "platform/confined_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "owned_fd.hpp"

namespace platform {

namespace fs = std::filesystem;
using tessel::ErrorKind;
using tessel::IoError;
using tessel::fail;

namespace {

// A user-space file system answers reads whenever its owner likes, or never.
constexpr long kFuseMagic = 0x65735546;

bool plain_step(const fs::path& step) { return !step.empty() && step != "." && step != ".."; }

// O_NOFOLLOW reports a link as ELOOP, and with O_DIRECTORY as ENOTDIR.
IoError step_error(int dir, int err, const std::string& step) {
    struct stat st {};
    // ENOTDIR also comes from an ordinary file in a folder's place, so the step itself is examined
    // without following it. The caller passes the error number in because this call may change
    // errno.
    if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dir, step.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        return IoError(ErrorKind::PermissionDenied, fmt::format("{} is a link", step));
    auto e = IoError::from_errno(err);
    e.text = fmt::format("{}: {}", step, e.text);
    return e;
}

bool on_user_file_system(int fd) {
    struct statfs st {};
    return ::fstatfs(fd, &st) == 0 && static_cast<long>(st.f_type) == kFuseMagic;
}

}  // namespace

tessel::Status ensure_users_folder(const fs::path& path, const std::string& owner_id) {
    uid_t owner = 0;
    // The whole text must be a number: "1000x" stops before the end, and a value too large for
    // uid_t sets ec.
    const auto [end, ec] = std::from_chars(owner_id.data(), owner_id.data() + owner_id.size(), owner);
    if (ec != std::errc{} || end != owner_id.data() + owner_id.size() || owner_id.empty())
        return fail(ErrorKind::InvalidInput, fmt::format("{}: no user id", owner_id));
    if (!path.is_absolute()) return fail(ErrorKind::InvalidInput, fmt::format("{} is not absolute", path.string()));
    // All steps are checked before the first folder is opened, so a malformed path leaves no
    // half-made folders behind.
    std::vector<std::string> steps;
    for (const auto& step : path.relative_path()) {
        if (step.empty()) continue;
        if (!plain_step(step))
            return fail(ErrorKind::InvalidInput, fmt::format("{} has a \".\" or \"..\" step", path.string()));
        steps.push_back(step.string());
    }
    auto dir = std::make_unique<Fd>(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir->get() < 0) return fail(IoError::from_errno(errno));
    for (const auto& step : steps) {
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        auto next = std::make_unique<Fd>(::openat(dir->get(), step.c_str(), flags));
        if (next->get() < 0 && errno == ENOENT) {
            // EEXIST is accepted because another process may have made the entry since the open
            // failed; the second open then decides whether it is usable.
            if (::mkdirat(dir->get(), step.c_str(), 0700) != 0 && errno != EEXIST)
                return fail(step_error(dir->get(), errno, step));
            // Opened again without following: what is there now is what gets its owner.
            next = std::make_unique<Fd>(::openat(dir->get(), step.c_str(), flags));
            if (next->get() < 0) return fail(step_error(dir->get(), errno, step));
            // The group stays as it is, since -1 means no change. The mode is set again because
            // the umask may have taken bits from the one given to mkdirat. Folders found by the
            // first open skip this and keep their owner and mode.
            if (::fchown(next->get(), owner, static_cast<gid_t>(-1)) != 0 || ::fchmod(next->get(), 0700) != 0)
                return fail(step_error(dir->get(), errno, step));
        }
        if (next->get() < 0) return fail(step_error(dir->get(), errno, step));
        // The parent's descriptor is released only now, after the child has been opened through
        // it.
        dir = std::move(next);
    }
    struct stat st {};
    if (::fstat(dir->get(), &st) != 0) return fail(IoError::from_errno(errno));
    // Only the last folder has to belong to the user, as those above it, such as the root,
    // normally do not.
    if (st.st_uid != owner)
        return fail(ErrorKind::PermissionDenied, "the folder belongs to another user");
    return {};
}

// Whole elements are compared, so /a/bc is not below /a/b, though it starts with the same text.
bool lexically_below(const fs::path& path, const fs::path& root) {
    if (!path.is_absolute() || !root.is_absolute()) return false;
    for (const auto& step : path.relative_path())
        if (!plain_step(step)) return false;
    auto pi = path.begin();
    for (auto ri = root.begin(); ri != root.end(); ++ri) {
        if (ri->empty()) continue;  // the empty last element of a root with a trailing slash
        if (pi == path.end() || *pi != *ri) return false;
        ++pi;
    }
    // Something must remain after the root: /a/b and /a/b/ are not below /a/b, while /a/b/c is.
    for (; pi != path.end(); ++pi)
        if (!pi->empty()) return true;
    return false;
}

tessel::Result<std::vector<std::uint8_t>> read_confined_file(const fs::path& path, const ConfinedReadLimits& limits) {
    // Taken before the walk, so time spent opening folders counts against the limit as well.
    const auto deadline = std::chrono::steady_clock::now() + limits.max_time;
    if (!path.is_absolute()) return fail(ErrorKind::InvalidInput, "the path is not absolute");
    std::vector<std::string> steps;
    for (const auto& step : path.relative_path()) {
        if (step.empty()) continue;
        if (!plain_step(step)) return fail(ErrorKind::InvalidInput, "the path has a \".\" or \"..\" step");
        steps.push_back(step.string());
    }
    if (steps.empty()) return fail(ErrorKind::InvalidInput, "the path names no file");

    auto dir = std::make_unique<Fd>(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir->get() < 0) return fail(IoError::from_errno(errno));
    // Stops before the last step, which is the file and needs other flags. Each folder's file
    // system is tested before anything is opened inside it.
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        if (on_user_file_system(dir->get()))
            return fail(ErrorKind::PermissionDenied, "the path crosses a user file system");
        auto next =
            std::make_unique<Fd>(::openat(dir->get(), steps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next->get() < 0) return fail(step_error(dir->get(), errno, steps[i]));
        dir = std::move(next);
    }
    // The loop tests a folder only before leaving it, so the last one is still untested, as is the
    // root when the file lies directly in it.
    if (on_user_file_system(dir->get())) return fail(ErrorKind::PermissionDenied, "the path crosses a user file system");
    // Non-blocking: opening a FIFO must not wait for its writer.
    Fd file(::openat(dir->get(), steps.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) return fail(step_error(dir->get(), errno, steps.back()));
    struct stat st {};
    // Asks about the open descriptor, not the path, so the checks below concern the very file that
    // is read.
    if (::fstat(file.get(), &st) != 0) return fail(IoError::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return fail(ErrorKind::PermissionDenied, "not a regular file");
    // A second name may be a hard link to a file its owner never meant to share.
    if (st.st_nlink != 1) return fail(ErrorKind::PermissionDenied, "the file has more than one name");
    // Refusing by the reported size first also keeps the reserve below within the limit.
    if (static_cast<std::uint64_t>(st.st_size) > limits.max_bytes)
        return fail(ErrorKind::InvalidData, fmt::format("file larger than {} bytes", limits.max_bytes));

    std::vector<std::uint8_t> data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[65536];
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) return fail(ErrorKind::TimedOut, "file read timed out");
        const ssize_t n = ::read(file.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(IoError::from_errno(errno));
        }
        if (n == 0) return data;
        // The file may have grown since its size was taken, so the limit is applied again to the
        // bytes really read. A file of exactly max_bytes passes.
        if (data.size() + static_cast<std::size_t>(n) > limits.max_bytes)
            return fail(ErrorKind::InvalidData, fmt::format("file larger than {} bytes", limits.max_bytes));
        data.insert(data.end(), buf, buf + n);
    }
}

}  // namespace platform
