/*
 * Starts programs for tests and collects their output through non-blocking pipes. spawn() prepares
 * everything the child needs, then vforks and keeps the read ends; pump() moves what has arrived
 * into the two buffers, and the waiting and reading methods call it repeatedly. running() reaps
 * the child and stores its status, which wait(), signal() and kill() build on. run() ties these
 * together for a command that should simply finish within a limit.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {

namespace {

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Takes what the pipe holds now and stops when a read would block, so `fd` must be non-blocking.
// End of file closes it and sets it to -1, which tells pump() and read_line_starting() that the
// stream is over.
bool drain(int& fd, std::string& into) {
    if (fd < 0) return false;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            ::close(fd);
            fd = -1;
            return false;
        }
        return errno == EAGAIN || errno == EINTR;
    }
}

// What the child of a spawn needs, prepared before the vfork: the child only makes system calls.
struct ChildSetup {
    pid_t parent;
    bool new_session;
    int out;  // -1: keep the parent's
    int err;
    const char* cwd;  // nullptr: the parent's
    char* const* argv;
    char* const* envp;
};

[[noreturn]] void exec_child(const ChildSetup& s) {
    // A test killed from outside (a CTest time limit) leaves no program of its own behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no death signal would come.
    if (::getppid() != s.parent) ::_exit(126);
    if (s.new_session) ::setsid();
    // The copies made by dup2 lose the close-on-exec flag and survive the exec; the original pipe
    // ends do not.
    if (s.out >= 0) ::dup2(s.out, 1);
    if (s.err >= 0) ::dup2(s.err, 2);
    if (s.cwd && ::chdir(s.cwd) != 0) ::_exit(126);
    ::execvpe(s.argv[0], s.argv, s.envp);
    ::_exit(127);
}

}  // namespace

// Call it from a thread that outlives the program: the child's death signal is sent when the
// spawning thread ends. A program that cannot be started shows up as exit code 127, not as an
// exception.
Process Process::spawn(const std::vector<std::string>& argv, const Options& opts) {
    if (argv.empty()) throw std::invalid_argument("empty argv");
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    if (opts.capture_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (opts.capture_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        // An inherited variable that opts.env sets again is left out, so the child sees a single
        // value for it.
        if (eq != std::string::npos && opts.env.contains(kv.substr(0, eq))) continue;
        env_store.push_back(std::move(kv));
    }
    for (auto& [k, v] : opts.env) env_store.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    // Pointers are taken only once env_store is complete, as its growth could move the strings'
    // bytes.
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);

    ChildSetup setup{::getpid(), opts.new_session, out_pipe[1], err_pipe[1],
                     opts.cwd.empty() ? nullptr : opts.cwd.c_str(), args.data(), envp.data()};
    // vfork: the test process is large (the sanitizers' shadow maps), and copying its page
    // tables for every curl, dig and ip it runs costs more than the command itself.
    const pid_t pid = ::vfork();
    if (pid < 0) throw std::runtime_error("vfork");
    // The child borrows this stack frame while the parent is suspended, so it must leave by exec
    // or _exit and never return from here.
    if (pid == 0) exec_child(setup);
    Process p;
    p.pid_ = pid;
    // While the parent held a write end open, reading would never reach end of file.
    if (out_pipe[1] >= 0) ::close(out_pipe[1]);
    if (err_pipe[1] >= 0) ::close(err_pipe[1]);
    p.out_fd_ = out_pipe[0];
    p.err_fd_ = err_pipe[0];
    if (p.out_fd_ >= 0) set_nonblocking(p.out_fd_);
    if (p.err_fd_ >= 0) set_nonblocking(p.err_fd_);
    return p;
}

Process::Process(Process&& o) noexcept { *this = std::move(o); }

Process& Process::operator=(Process&& o) noexcept {
    if (this != &o) {
        kill();
        // With -1 left behind, the destructor of the object moved from neither kills the program
        // nor closes the pipes.
        pid_ = std::exchange(o.pid_, -1);
        out_fd_ = std::exchange(o.out_fd_, -1);
        err_fd_ = std::exchange(o.err_fd_, -1);
        out_ = std::move(o.out_);
        err_ = std::move(o.err_);
        line_pos_ = o.line_pos_;
        status_ = o.status_;
    }
    return *this;
}

Process::~Process() {
    kill();
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

void Process::pump(int timeout_ms) {
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    // With no pipe left to poll, a short sleep keeps the callers' loops from spinning: a timeout
    // of 20 sleeps 10 ms.
    if (n == 0) {
        if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 10)));
        return;
    }
    ::poll(fds, n, timeout_ms);
    drain(out_fd_, out_);
    drain(err_fd_, err_);
}

bool Process::running() {
    if (pid_ < 0 || status_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        // exit(3) gives {true, 3}, death by SIGKILL gives {false, 9}. The pid is reaped now, so
        // the stored status stops later calls from waiting on it again.
        status_ = WIFEXITED(st) ? ExitStatus{true, WEXITSTATUS(st)} : ExitStatus{false, WTERMSIG(st)};
        return false;
    }
    return true;
}

void Process::signal(int sig) {
    // A child not yet reaped keeps its pid, so the signal cannot reach an unrelated process.
    if (running()) ::kill(pid_, sig);
}

std::optional<ExitStatus> Process::wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // Reading while waiting matters: a program that fills its pipe would block in write and
        // never end.
        pump(10);
    }
    pump(0);
    return status_;
}

std::optional<std::string> Process::read_line_starting(const std::string& prefix, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (;;) {
            auto nl = out_.find('\n', line_pos_);
            if (nl == std::string::npos) break;
            std::string line = out_.substr(line_pos_, nl - line_pos_);
            // Lines passed over are consumed too: with "a\nready 1\n" and prefix "ready", the
            // position goes from 0 to 2 to 10. out() still returns the whole text.
            line_pos_ = nl + 1;
            if (line.rfind(prefix, 0) == 0) return line;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // Both conditions are needed, as output can still sit in the pipe after the program ended.
        // A last line without a line feed is not returned.
        if (!running() && out_fd_ < 0) return std::nullopt;
        pump(20);
    }
}

std::string Process::out() {
    pump(0);
    return out_;
}

std::string Process::err() {
    pump(0);
    return err_;
}

// Ends and reaps this one process, not its children. The status and the output read so far stay
// available, and a second call does nothing.
void Process::kill() {
    if (pid_ < 0) return;
    if (running()) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        status_ = ExitStatus{false, SIGKILL};
    }
    pid_ = -1;
}

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    auto p = Process::spawn(argv);
    auto st = p.wait(limit);
    RunResult r;
    // At the limit the result looks like a death by SIGKILL and carries the output written until
    // then.
    if (!st) {
        p.kill();
        r.status = {false, SIGKILL};
    } else {
        r.status = *st;
    }
    r.out = p.out();
    r.err = p.err();
    return r;
}

}  // namespace testing_support
