/*
 * Opens a program file once and keeps that descriptor for everything that follows: the ownership
 * checks, reading the content and starting the program. hold_installer() does the checks and hands
 * the descriptor to a LinuxHeldInstaller, so a file later put at the same path is neither read nor
 * run in its place. The path is kept for error texts and for the program's argv[0].
 */
#include "platform/held_installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>
#include <cerrno>
#include <vector>

#include "file_step_error.hpp"
#include "owned_fd.hpp"

extern char** environ;

namespace platform {
namespace {

class LinuxHeldInstaller final : public HeldInstaller {
  public:
    LinuxHeldInstaller(Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

    // Reads by explicit offset, so each call starts at byte 0 and leaves the descriptor's own
    // position alone. The span given to sink points into a buffer that the next read overwrites.
    // On a read error, sink may already have received the earlier blocks.
    tessel::Status read_content(const std::function<void(std::span<const std::uint8_t>)>& sink) override {
        std::vector<std::uint8_t> buf(256 * 1024);
        off_t at = 0;
        for (;;) {
            const ssize_t n = ::pread(fd_.get(), buf.data(), buf.size(), at);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(file_step_error("read", path_, errno));
            }
            if (n == 0) return {};
            sink(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
            at += n;
        }
    }

    // Forks twice so the program belongs to init, never to the app; the exec failure comes back
    // through a close-on-exec pipe.
    tessel::Status launch_detached() override {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return tessel::fail(tessel::IoError::from_errno(errno));
        Fd rd(fds[0]), wr(fds[1]);
        // Built before the fork, so the child does not have to allocate memory to prepare its
        // arguments.
        std::string arg0 = path_.filename().string();
        char* argv[] = {arg0.data(), nullptr};
        const pid_t child = ::fork();
        if (child < 0) return tessel::fail(tessel::IoError::from_errno(errno));
        if (child == 0) {
            ::setsid();
            const pid_t grandchild = ::fork();
            if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
            const int devnull = ::open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                ::dup2(devnull, 0);
                ::dup2(devnull, 1);
                ::dup2(devnull, 2);
            }
            // The held descriptor stays open across the exec: a script's interpreter reads the
            // program through it (/dev/fd/N). Nothing else the app holds reaches the program.
            int held = ::fcntl(fd_.get(), F_DUPFD, 3);
            (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            // Clearing close-on-exec on the duplicate must come after close_range, which has just
            // set it on every descriptor from 3 up.
            int err = 0;
            if (held < 0 || ::fcntl(held, F_SETFD, 0) != 0) err = errno;
            if (err == 0) {
                ::fexecve(held, argv, environ);
                err = errno;
            }
            (void)!::write(wr.get(), &err, sizeof err);
            ::_exit(127);
        }
        // The parent's write end has to go first, or the read below would never see end of file
        // after a successful exec.
        wr.reset();
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        int err = 0;
        ssize_t n;
        do {
            n = ::read(rd.get(), &err, sizeof err);
        } while (n < 0 && errno == EINTR);
        // A whole int means the exec step failed with that errno; a successful exec closes the
        // pipe and the read returns 0.
        if (n == static_cast<ssize_t>(sizeof err))
            return std::unexpected(file_step_error("exec", path_, err));
        // Catches a failed second fork: the child then exits with 1 and nothing was written to the
        // pipe.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return tessel::fail(tessel::ErrorKind::Other, "could not start " + path_.string());
        return {};
    }

  private:
    Fd fd_;
    std::filesystem::path path_;
};

}  // namespace

tessel::Result<std::unique_ptr<HeldInstaller>> hold_installer(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(file_step_error("open", path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(file_step_error("stat", path, errno));
    if (!S_ISREG(st.st_mode))
        return tessel::fail(tessel::ErrorKind::InvalidInput,
                            "open " + path.string() + ": not a regular file");
    // 022 masks the write bits of group and others: mode 0644 passes, 0664 leaves 020 and is
    // refused. A link count other than 1 means the file has another name too.
    if (st.st_uid != ::geteuid() || st.st_nlink != 1 || (st.st_mode & 022) != 0)
        return tessel::fail(tessel::ErrorKind::PermissionDenied,
                            "open " + path.string() + ": not a file of this user alone");
    // Executable for its owner only; set through the descriptor, so it is the held file's mode.
    if (::fchmod(fd.get(), 0700) != 0) return std::unexpected(file_step_error("chmod", path, errno));
    return std::unique_ptr<HeldInstaller>(new LinuxHeldInstaller(std::move(fd), path));
}

}  // namespace platform
