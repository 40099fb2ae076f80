/*
 * Starts a program detached from the app and reports whether its exec worked. The parent reaps the
 * first child, then reads the pipe: an errno means that the grandchild failed, an end without data
 * that the exec went through or the second fork failed. An elevated start takes the same path,
 * with pkexec as the program unless the app is already root.
 */
#include "platform/process_launcher.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "owned_fd.hpp"

namespace platform {

namespace {

// Forks twice so the program is reparented to init and never becomes a zombie of the app; the
// exec failure travels back through a close-on-exec pipe.
class SystemProcessLauncher final : public ProcessLauncher {
  public:
    tessel::Status launch_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const std::filesystem::path& working_folder) override {
        std::vector<std::string> argv_text;
        argv_text.push_back(program.string());
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        // These point into argv_text, so it must be complete first: another push_back could move
        // the strings. Building it before the fork spares the child any allocation.
        std::vector<char*> argv;
        for (auto& a : argv_text)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string dir = working_folder.string();

        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return tessel::fail(tessel::IoError::from_errno(errno));
        Fd rd(fds[0]), wr(fds[1]);
        pid_t child = ::fork();
        if (child < 0) return tessel::fail(tessel::IoError::from_errno(errno));
        if (child == 0) {
            ::setsid();
            pid_t grandchild = ::fork();
            if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
            int devnull = ::open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                ::dup2(devnull, 0);
                ::dup2(devnull, 1);
                ::dup2(devnull, 2);
            }
            // Nothing else the app holds (sockets included) reaches the program; the error pipe
            // stays open until the exec.
            (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            int err = 0;
            // Comes before the exec, so a relative program path is looked up from the working
            // folder. A failure here skips the exec and reports its own errno.
            if (!dir.empty() && ::chdir(dir.c_str()) != 0) err = errno;
            if (err == 0) {
                ::execv(argv[0], argv.data());
                err = errno;
            }
            (void)!::write(wr.get(), &err, sizeof err);
            ::_exit(127);
        }
        // While the parent held its write end, the read below would never see the end of the pipe.
        wr.reset();
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        int err = 0;
        ssize_t n;
        do {
            n = ::read(rd.get(), &err, sizeof err);
        } while (n < 0 && errno == EINTR);
        // A whole int is the errno of a failed chdir or exec, such as ENOENT for a missing
        // program. After a successful exec the read returns 0.
        if (n == static_cast<ssize_t>(sizeof err)) return tessel::fail(tessel::IoError::from_errno(err));
        // If the second fork failed, nobody wrote to the pipe; only the exit status 1 tells.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return tessel::fail(tessel::ErrorKind::Other, "could not start " + program.string());
        return {};
    }

    tessel::Status launch_elevated(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const std::filesystem::path& working_folder) override {
        if (::geteuid() == 0) return launch_detached(program, args, working_folder);
        // pkexec starts the program with a clean environment: the display it needs goes along.
        std::vector<std::string> wrapped = {"/usr/bin/env"};
        // Unset and empty variables are left out. The rest become arguments of env, as in env
        // DISPLAY=:0 program, which sets them and then runs the program.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR"})
            if (const char* v = std::getenv(name); v && *v) wrapped.push_back(std::string(name) + "=" + v);
        wrapped.push_back(program.string());
        wrapped.insert(wrapped.end(), args.begin(), args.end());
        // Success here means that pkexec itself started, not that it went on to run the program.
        for (const char* pkexec : {"/usr/bin/pkexec", "/bin/pkexec"})
            if (::access(pkexec, X_OK) == 0) return launch_detached(pkexec, wrapped, working_folder);
        return tessel::fail(tessel::ErrorKind::NotFound, "pkexec not found");
    }
};

}  // namespace

std::unique_ptr<ProcessLauncher> system_process_launcher() {
    return std::make_unique<SystemProcessLauncher>();
}

}  // namespace platform
