/*
 * Runs one service process on Linux and gives it the start, stop, control and failure behaviour of
 * a Windows-style service manager. A detached supervisor launches the process, then sits in a
 * single poll loop that takes signals, the service's own channel, requests from manager clients
 * and deadlines. The handlers share the child's pid, its last reported status, the queue of
 * controls and the callers waiting for a start, and they save a snapshot of the state as these
 * change. Setting done_ is how a handler ends the loop, after which finish() answers whoever is
 * still waiting and closes the sockets. A separate mode goes through the database and asks the
 * manager to start the entries marked for automatic start.
 */
#include "service_supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "failure_policy.hpp"
#include "platform/service_manager.hpp"
#include "platform/windows_args.hpp"
#include "service_channel.hpp"
#include "service_db.hpp"

extern char** environ;

namespace platform {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kStartTimeoutMs = 30000;
constexpr std::int64_t kControlTimeoutMs = 30000;
// How long a process may linger after it reported the stopped state.
constexpr std::int64_t kStopGraceMs = 20000;

// Both descriptors are inherited at these fixed numbers. The first is held open until the
// supervisor exits, the second carries the startup result back and is closed once that is
// delivered.
constexpr int kLockFd = 3;
constexpr int kReadyFd = 4;

// Tests shorten the failure-action delays and the reset period with this factor.
double delay_scale() {
    const char* v = std::getenv("BRENLOW_SERVICE_DELAY_SCALE");
    if (v == nullptr || *v == '\0') return 1.0;
    char* end = nullptr;
    double d = std::strtod(v, &end);
    // Unset, empty, non-numeric, infinite, NaN, zero and negative values all fall back to 1.0, so
    // a bad setting cannot turn a delay into zero or a negative number. With "0.01", a delay of
    // 60000 ms becomes 600 ms.
    if (end == v || !std::isfinite(d) || d <= 0) return 1.0;
    return d;
}

template <class... Args>
void note(fmt::format_string<Args...> f, Args&&... args) {
    // The line is assembled first and written with one call, because the service inherits the same
    // stderr and its output could otherwise land in the middle of a line.
    std::string line = fmt::format("{} svcd[{}] ", svcdb::unix_ms_now(), ::getpid());
    line += fmt::format(f, std::forward<Args>(args)...);
    line += '\n';
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

// Turns the errno of a failed exec into the Windows error code that start callers receive and that
// is stored as the exit code.
std::uint32_t exec_error_code(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return kErrorFileNotFound;
        case EACCES:
        case EPERM:
            return kErrorAccessDenied;
        case ENOEXEC:
            return 193;
        default:
            return 1359;
    }
}

// Checks a control code against the mask from the service's latest status report, so what is
// accepted can change while the service runs.
bool accepts(std::uint32_t accepted, std::uint32_t code) {
    switch (code) {
        case kServiceControlStop:
            return accepted & kServiceAcceptStop;
        case kServiceControlPause:
        case kServiceControlContinue:
            return accepted & kServiceAcceptPauseContinue;
        case kServiceControlShutdown:
            return accepted & kServiceAcceptShutdown;
        case 6:
            return accepted & 0x8;  // parameter change
        case 7:
        case 8:
        case 9:
        case 10:
            return accepted & 0x10;  // network binding changes
        default:
            // Codes without an accept bit, such as interrogate, go through to the service whatever
            // the mask says.
            return true;
    }
}

// A caller waiting for the outcome of a start. The supervisor owns fd until notify_waiters()
// closes it; pipe selects a newline-terminated text line instead of a channel message.
struct Waiter {
    int fd = -1;
    bool pipe = false;
};

// A control accepted from a client but not yet answered. At most the front of the queue has been
// sent to the service, and deadline has a meaning only once sent is true.
struct PendingControl {
    int client = -1;
    std::uint32_t seq = 0;
    std::uint32_t code = 0;
    bool sent = false;
    std::int64_t deadline = 0;
};

class Supervisor {
  public:
    Supervisor(fs::path dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {
        paths_ = svcdb::run_paths(dir_, name_);
        scale_ = delay_scale();
    }

    int run() {
        // The signals must be blocked before the signalfd can collect them; left unblocked,
        // SIGTERM would end the process at once, without killing the child or saving state.
        sigset_t mask;
        sigemptyset(&mask);
        for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP})
            sigaddset(&mask, sig);
        ::sigprocmask(SIG_BLOCK, &mask, nullptr);
        ::signal(SIGPIPE, SIG_IGN);
        sig_fd_ = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);

        // The failure counter carries over from an earlier supervisor run, so a service that keeps
        // failing moves on through its list of actions instead of starting again at the first.
        if (auto st = svcdb::read_run_state(paths_)) {
            service_id_ = st->service_id;
            failures_ = st->failures;
        }
        listen_fd_ = svcchan::listen_at(paths_.socket);
        if (sig_fd_ < 0 || listen_fd_ < 0) {
            int err = listen_fd_ < 0 ? -listen_fd_ : errno;
            note("cannot listen on {}: {}", paths_.socket.string(), std::strerror(err));
            // The starter expects the "L" line before the result, so a failure at this point sends
            // both in one write.
            std::string msg = fmt::format("L\nDONE {}\n", svcdb::errno_error(err).os_code);
            [[maybe_unused]] auto n = ::write(kReadyFd, msg.data(), msg.size());
            return 1;
        }
        // Anyone may interrogate; every other request is checked against the peer's user id.
        ::chmod(paths_.socket.c_str(), 0666);
        // Written after the socket is listening, so a starter that has read "L" can already
        // connect. The same pipe then waits for the launch result like any other start caller.
        [[maybe_unused]] auto n = ::write(kReadyFd, "L\n", 2);
        waiters_.push_back({kReadyFd, true});
        launch();

        while (!done_)
            loop_once();
        finish();
        return 0;
    }

  private:
    // ---- launching ----

    void launch() {
        // The database is read again at each launch, so a restart uses the current command line
        // and settings.
        auto entries = svcdb::load(dir_);
        svcdb::ServiceEntry* e = entries ? svcdb::find(*entries, name_) : nullptr;
        // A name alone does not identify a service: with a known id, an entry of the same name but
        // another id counts as nonexistent.
        if (e == nullptr || (service_id_ != 0 && e->id != service_id_))
            return launch_failed(kErrorServiceDoesNotExist);
        if (e->marked_for_delete) return launch_failed(kErrorServiceMarkedForDelete);
        service_id_ = e->id;
        config_ = e->config;

        std::vector<std::string> args = split_command_line(config_.command_line);
        if (args.empty() || args[0].empty()) return launch_failed(kErrorFileNotFound);

        int sv[2];
        int errpipe[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return launch_failed(1359);
        // Both ends are close-on-exec, so a successful exec closes the child's write end and the
        // parent reads end of file, while a failed exec sends its errno through it.
        if (::pipe2(errpipe, O_CLOEXEC) != 0) {
            ::close(sv[0]);
            ::close(sv[1]);
            return launch_failed(1359);
        }
        std::vector<std::string> env;
        const std::string var_prefix = std::string(svcchan::kChannelVariable) + "=";
        // A channel variable inherited from the supervisor's own environment is dropped, otherwise
        // the service could find two and pick up the wrong descriptor number.
        for (char** p = environ; *p != nullptr; ++p)
            if (!std::string_view(*p).starts_with(var_prefix)) env.emplace_back(*p);
        // The service learns its end of the socket pair by number. Close-on-exec is cleared on
        // that descriptor in the child alone, just before exec.
        env.push_back(var_prefix + std::to_string(sv[1]));
        // The pointers are taken once args and env are complete, since growing those vectors could
        // move the strings and leave the pointers dangling.
        std::vector<char*> argv, envp;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& v : env)
            envp.push_back(v.data());
        envp.push_back(nullptr);

        pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid == 0) {
            // The service must not outlive its supervisor.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the supervisor died between fork and prctl, no death signal would ever arrive; a
            // changed parent pid reveals that case. Blocked and ignored signals survive exec, so
            // the mask and SIGPIPE are then put back for the service.
            if (::getppid() != parent) ::_exit(127);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGPIPE, SIG_DFL);
            ::fcntl(sv[1], F_SETFD, 0);
            ::execvpe(argv[0], argv.data(), envp.data());
            int err = errno;
            [[maybe_unused]] auto n = ::write(errpipe[1], &err, sizeof err);
            ::_exit(127);
        }
        ::close(sv[1]);
        ::close(errpipe[1]);
        if (pid < 0) {
            ::close(sv[0]);
            ::close(errpipe[0]);
            return launch_failed(1359);
        }
        // Blocks until the exec has succeeded or failed. The parent's copy of the write end has to
        // be closed by now, or the read would never see end of file.
        int err = 0;
        ssize_t got;
        do {
            got = ::read(errpipe[0], &err, sizeof err);
        } while (got < 0 && errno == EINTR);
        ::close(errpipe[0]);
        // A full int means exec failed: for ENOENT the child is reaped here and callers get
        // kErrorFileNotFound. Zero bytes mean the new program is running.
        if (got == static_cast<ssize_t>(sizeof err)) {
            ::close(sv[0]);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            note("cannot run {}: {}", args[0], std::strerror(err));
            return launch_failed(exec_error_code(err));
        }

        child_ = pid;
        channel_ = sv[0];
        // The flags describe one process, so they are reset for each launch. A leftover
        // reported_stopped_, for instance, would make on_status() reject the new process's
        // reports.
        connected_ = false;
        reported_ = false;
        reported_stopped_ = false;
        start_timed_out_ = false;
        status_ = ServiceStatus{};
        status_.current_state = kServiceStartPending;
        start_deadline_ = svcchan::monotonic_ms() + kStartTimeoutMs;
        kill_deadline_ = 0;
        save_state();
        note("launched pid={}: {}", pid, config_.command_line);
    }

    void launch_failed(std::uint32_t code) {
        status_ = ServiceStatus{};
        status_.win32_exit_code = code;
        save_state();
        note("start failed: {}", service_error_message(code));
        // With callers waiting, the error goes to them and the supervisor ends. With none, this
        // was an automatic restart, so the failed launch counts as another failure and may
        // schedule the next attempt.
        if (!waiters_.empty()) {
            notify_waiters(code);
            done_ = true;
            return;
        }
        on_failure(svcdb::unix_ms_now());
    }

    // Gives each waiting caller the same result, 0 for success, then closes its descriptor.
    // Clearing the list makes a later call harmless, and on_child_exit() and launch_failed() read
    // an empty list as "nobody is waiting".
    void notify_waiters(std::uint32_t code) {
        for (const Waiter& w : waiters_) {
            std::string msg = fmt::format("DONE {}", code);
            if (w.pipe) {
                msg += '\n';
                [[maybe_unused]] auto n = ::write(w.fd, msg.data(), msg.size());
            } else {
                svcchan::send_message(w.fd, msg);
            }
            ::close(w.fd);
        }
        waiters_.clear();
    }

    // ---- the service's channel ----

    void on_channel() {
        // Drains what is queued without blocking. The check after each message is needed because
        // handling it can close the channel, when passing on the next control fails.
        for (;;) {
            std::string msg;
            auto r = svcchan::recv_message(channel_, msg, 0);
            if (r == svcchan::Recv::Timeout) return;
            if (r != svcchan::Recv::Message) {
                close_channel();
                return;
            }
            on_service_message(msg);
            if (channel_ < 0) return;
        }
    }

    void close_channel() {
        if (channel_ >= 0) ::close(channel_);
        channel_ = -1;
        connected_ = false;
        // No answer can arrive any more, so queued controls are refused now rather than left to
        // run into their timeout.
        fail_controls(kErrorServiceNotActive);
    }

    void on_service_message(std::string_view msg) {
        auto w = svcchan::words(msg);
        if (w.empty()) return;
        if (w[0] == "HELLO") {
            connected_ = true;
            svcchan::send_message(channel_, "WELCOME");
        } else if (w[0] == "STATUS") {
            // on_status() runs before the ACK goes out, so by the time the service sees it, the
            // report has been applied and the attempt to save it made.
            svcchan::send_message(channel_, fmt::format("ACK {}", on_status(w)));
        } else if (w[0] == "RESULT" && w.size() == 3) {
            std::uint32_t seq = 0, code = 0;
            if (!svcchan::parse_u32(w[1], seq) || !svcchan::parse_u32(w[2], code)) return;
            // A result counts only for the control now in flight. If control 5 timed out and 6 is
            // at the front, a late "RESULT 5 0" is dropped instead of answering the client of 6.
            if (controls_.empty() || !controls_.front().sent || controls_.front().seq != seq) return;
            reply_control(controls_.front().client, code);
            controls_.pop_front();
            send_next_control();
        }
    }

    // Validates and applies a status report, returning the code for the ACK. Malformed words and
    // states outside the range from stopped to paused leave the current status untouched.
    std::uint32_t on_status(const std::vector<std::string_view>& w) {
        ServiceStatus s;
        if (!svcchan::decode_status(w, 1, s) || s.current_state < kServiceStopped ||
            s.current_state > kServicePaused)
            return kErrorInvalidData;
        // The manager forgets a service once it reported stopped.
        if (reported_stopped_) return kErrorInvalidHandle;
        status_ = s;
        svcdb::append_history(paths_, {svcdb::unix_ms_now(), static_cast<std::uint32_t>(child_), s});
        save_state();
        // The first valid report completes the start, whatever state it names: waiting callers get
        // 0 even if the service is still start-pending.
        if (!reported_) {
            reported_ = true;
            start_deadline_ = 0;
            notify_waiters(0);
        }
        // Stopped is the last report taken from this process. It starts the grace period for
        // exiting and fixes the failure time, so time spent lingering counts towards a restart
        // delay.
        if (s.current_state == kServiceStopped) {
            reported_stopped_ = true;
            kill_deadline_ = svcchan::monotonic_ms() + kStopGraceMs;
            failure_time_ms_ = svcdb::unix_ms_now();
            note("pid={} reported stopped, exit code {} ({})", child_, s.win32_exit_code,
                 s.service_specific_exit_code);
        }
        return 0;
    }

    // ---- controls ----

    void reply_control(int client, std::uint32_t code) {
        // The status goes along with refusals too, so a client sees the current state in either
        // case. The client's descriptor is closed here and must not be used afterwards.
        svcchan::send_message(client, fmt::format("RESULT {} {}", code, svcchan::encode_status(status_)));
        ::close(client);
    }

    // Controls go to the service one at a time: nothing is sent while the front is unanswered.
    // Called after each push and each pop to keep the queue moving.
    void send_next_control() {
        if (controls_.empty() || controls_.front().sent) return;
        PendingControl& c = controls_.front();
        if (channel_ < 0 || !svcchan::send_message(channel_, fmt::format("CONTROL {} {}", c.seq, c.code))) {
            // The reference c is dead after this call, because it empties the queue.
            fail_controls(kErrorServiceNotActive);
            return;
        }
        c.sent = true;
        c.deadline = svcchan::monotonic_ms() + kControlTimeoutMs;
    }

    void fail_controls(std::uint32_t code) {
        for (const PendingControl& c : controls_)
            reply_control(c.client, code);
        controls_.clear();
    }

    // ---- requests of manager callers ----

    void on_client(int fd) {
        std::string msg;
        auto r = svcchan::recv_message(fd, msg, 0);
        if (r == svcchan::Recv::Timeout) return;
        // A connection carries one request. From here the descriptor leaves clients_, and the
        // branch below either closes it or hands it to controls_ or waiters_.
        std::erase(clients_, fd);
        if (r != svcchan::Recv::Message) {
            ::close(fd);
            return;
        }
        long uid = svcchan::peer_uid(fd);
        // Root and the user the supervisor runs as may control, start and delete; others are
        // limited to interrogate.
        bool privileged = uid == 0 || uid == static_cast<long>(::geteuid());
        auto w = svcchan::words(msg);
        std::uint32_t code = 0;
        if (w.size() == 2 && w[0] == "CONTROL" && svcchan::parse_u32(w[1], code)) {
            on_control_request(fd, code, privileged);
        } else if (w.size() == 1 && w[0] == "START") {
            on_start_request(fd, privileged);
        } else if (w.size() == 1 && w[0] == "DELETED" && privileged) {
            deleted_ = true;
            svcchan::send_message(fd, "OK");
            ::close(fd);
            // Without a process, for example while a restart is pending, there is nothing left to
            // wait for. Otherwise the supervisor stays until the child exits, and on_child_exit()
            // sees deleted_.
            if (child_ == 0) done_ = true;
        } else {
            ::close(fd);
        }
    }

    void on_control_request(int fd, std::uint32_t code, bool privileged) {
        std::uint32_t refusal = 0;
        // The order decides which error a client sees: lack of rights comes before the state of
        // the service, and the state before the accept mask.
        if (!privileged && code != kServiceControlInterrogate)
            refusal = kErrorAccessDenied;
        else if (child_ == 0 || reported_stopped_)
            refusal = kErrorServiceNotActive;
        else if (!connected_ || status_.current_state == kServiceStartPending ||
                 status_.current_state == kServiceStopPending)
            refusal = kErrorServiceCannotAcceptCtrl;
        else if (!accepts(status_.controls_accepted, code))
            refusal = kErrorInvalidServiceControl;
        if (refusal != 0) return reply_control(fd, refusal);
        controls_.push_back({fd, next_seq_++, code, false, 0});
        send_next_control();
    }

    void on_start_request(int fd, bool privileged) {
        auto done = [&](std::uint32_t code) {
            svcchan::send_message(fd, fmt::format("DONE {}", code));
            ::close(fd);
        };
        if (!privileged) return done(kErrorAccessDenied);
        // This supervisor is on its way out and will not launch again, so the caller is told to
        // retry rather than given an error.
        if (deleted_ || done_) {
            svcchan::send_message(fd, "RETRY");
            ::close(fd);
            return;
        }
        if (child_ != 0 && !reported_stopped_) return done(kErrorServiceAlreadyRunning);
        // Emptying the history leaves it with reports of the run now being started. An old process
        // that still lingers cannot add to it, since on_status() refuses reports after stopped.
        if (int h = ::open(paths_.history.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); h >= 0)
            ::close(h);
        svcchan::send_message(fd, "ACCEPTED");
        // Must come before launch(), which can fail at once and then answers through waiters_.
        waiters_.push_back({fd, false});
        if (child_ != 0) {
            start_requested_ = true;  // launched once the old process has gone
        } else {
            // A manual start replaces a pending automatic restart; leaving the timer set would
            // launch a second process later.
            restart_at_ = 0;
            launch();
        }
    }

    // ---- the end of a process ----

    void reap() {
        for (;;) {
            int ws = 0;
            // Exits that happen close together can share one SIGCHLD, so this collects children
            // until none is left. Other children, if there are any, are reaped and ignored.
            pid_t pid = ::waitpid(-1, &ws, WNOHANG);
            if (pid <= 0) return;
            if (pid == child_) on_child_exit(ws);
        }
    }

    void on_child_exit(int ws) {
        // A service that reports stopped and exits right away leaves both events pending, and
        // signals are handled first. Without this read, a clean stop would look like a crash.
        if (channel_ >= 0) on_channel();  // reports still queued in the channel come first
        close_channel();
        pid_t pid = child_;
        child_ = 0;
        if (WIFEXITED(ws))
            note("pid={} exited with status {}", pid, WEXITSTATUS(ws));
        else if (WIFSIGNALED(ws))
            note("pid={} killed by signal {}", pid, WTERMSIG(ws));

        if (!reported_) {
            std::uint32_t code = start_timed_out_ ? kErrorServiceRequestTimeout : kErrorProcessAborted;
            status_ = ServiceStatus{};
            status_.win32_exit_code = code;
            save_state();
            // A process that dies before its first report fails the start for the callers waiting
            // on it, and no failure action is taken. After an automatic restart nobody waits, and
            // the death is treated as a crash below.
            if (!waiters_.empty()) {
                notify_waiters(code);
                done_ = true;
                return;
            }
        }
        bool crashed = !reported_stopped_;
        if (crashed) {
            status_ = ServiceStatus{};
            status_.win32_exit_code =
                !reported_ && start_timed_out_ ? kErrorServiceRequestTimeout : kErrorProcessAborted;
        }
        save_state();
        // A start accepted while the old process lingered takes precedence over failure handling.
        if (start_requested_) {
            start_requested_ = false;
            launch();
            return;
        }
        if (deleted_ || !still_defined()) {
            done_ = true;
            return;
        }
        // Read when the process has gone, so a flag changed meanwhile counts.
        bool failed =
            crashed || (config_.failure_actions_on_non_crash_failures && status_.win32_exit_code != 0);
        if (failed) {
            on_failure(crashed ? svcdb::unix_ms_now() : failure_time_ms_);
            return;
        }
        done_ = true;
    }

    // Besides answering the question it refreshes config_, so callers that go on use the current
    // failure actions and start type. A database that cannot be read counts as "no".
    bool still_defined() {
        auto entries = svcdb::load(dir_);
        if (!entries) return false;
        const svcdb::ServiceEntry* e = svcdb::find(*entries, name_);
        if (e == nullptr || e->id != service_id_ || e->marked_for_delete) return false;
        config_ = e->config;
        return true;
    }

    void on_failure(std::int64_t when_ms) {
        if (deleted_ || !still_defined()) {
            done_ = true;
            return;
        }
        const FailureActions& fa = config_.failure_actions;
        // The counter is saved right after the failure is recorded, so it outlives this supervisor
        // even when the action ends it.
        ScAction action = record_failure(fa, failures_, when_ms, reset_period_ms(fa, scale_));
        save_state();
        note("failure {} takes action {} after {} ms", failures_.count,
             static_cast<std::uint32_t>(action.type), action.delay_ms);
        switch (action.type) {
            case ScActionType::Restart: {
                auto delay = static_cast<std::int64_t>(static_cast<double>(action.delay_ms) * scale_);
                // The delay runs from the failure, not from now. With 5000 ms and a process that
                // lingered 2000 ms after reporting stopped, 3000 ms remain; if it lingered longer
                // than the delay, the restart is due at once.
                std::int64_t elapsed = svcdb::unix_ms_now() - when_ms;
                restart_at_ = svcchan::monotonic_ms() + std::max<std::int64_t>(0, delay - elapsed);
                return;
            }
            case ScActionType::RunCommand:
                run_command(fa.command);
                break;
            case ScActionType::Reboot:
                note("a reboot action is not taken");
                break;
            case ScActionType::None:
                break;
        }
        done_ = true;
    }

    // Starts the command and does not wait for it. Unlike the service it gets no parent-death
    // signal, so it can go on after the supervisor ends.
    void run_command(const std::string& command) {
        std::vector<std::string> args = split_command_line(command);
        if (args.empty() || args[0].empty()) return;
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGPIPE, SIG_DFL);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        note("failure command pid={}: {}", pid, command);
    }

    // Kills and reaps the child directly, since the loop will not run again to handle its SIGCHLD.
    // A final status the service already reported is kept; otherwise an aborted one takes its
    // place.
    void terminate(int sig) {
        note("terminated by signal {}", sig);
        if (child_ != 0) {
            ::kill(child_, SIGKILL);
            while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
            }
            child_ = 0;
        }
        if (!reported_stopped_) {
            status_ = ServiceStatus{};
            status_.win32_exit_code = kErrorProcessAborted;
        }
        save_state();
        notify_waiters(kErrorProcessAborted);
        done_ = true;
    }

    // ---- the loop ----

    void loop_once() {
        std::vector<pollfd> fds;
        // Signals and the listening socket keep slots 0 and 1, and the channel, if open, takes
        // slot 2. The index arithmetic after poll() relies on this order.
        fds.push_back({sig_fd_, POLLIN, 0});
        fds.push_back({listen_fd_, POLLIN, 0});
        if (channel_ >= 0) fds.push_back({channel_, POLLIN, 0});
        for (int c : clients_)
            fds.push_back({c, POLLIN, 0});

        std::int64_t now = svcchan::monotonic_ms();
        std::int64_t next = -1;
        auto consider = [&](std::int64_t t) {
            // Zero marks an unset deadline. With now at 4000 and deadlines at 34000 and 5000,
            // poll() waits 1000 ms; with none set it waits without limit, and an overdue one gives
            // 0.
            if (t > 0 && (next < 0 || t < next)) next = t;
        };
        if (child_ != 0 && !reported_) consider(start_deadline_);
        if (child_ != 0 && reported_stopped_) consider(kill_deadline_);
        consider(restart_at_);
        if (!controls_.empty() && controls_.front().sent) consider(controls_.front().deadline);
        int timeout = next < 0 ? -1 : static_cast<int>(std::max<std::int64_t>(0, next - now));

        int r = ::poll(fds.data(), fds.size(), timeout);
        if (r < 0 && errno != EINTR) {
            note("poll failed: {}", std::strerror(errno));
            terminate(0);
            return;
        }
        if (r > 0) {
            if (fds[0].revents) on_signals();
            if (done_) return;
            if (fds[1].revents & POLLIN) {
                int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) clients_.push_back(c);
            }
            std::size_t i = 2;
            // on_signals() may have closed or replaced the channel since fds was built, so the
            // slot is compared with the current descriptor. Clients are looked up again for the
            // same reason.
            if (channel_ >= 0 && i < fds.size() && fds[i].fd == channel_) {
                if (fds[i].revents) on_channel();
                ++i;
            }
            for (; i < fds.size(); ++i)
                if (fds[i].revents &&
                    std::find(clients_.begin(), clients_.end(), fds[i].fd) != clients_.end())
                    on_client(fds[i].fd);
        }
        if (!done_) on_timers();
    }

    void on_signals() {
        signalfd_siginfo info;
        bool child_event = false;
        // Reads until the descriptor is empty and reaps once afterwards, so a termination signal
        // queued behind a SIGCHLD wins over a restart.
        while (::read(sig_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGCHLD) {
                child_event = true;
            } else {
                terminate(static_cast<int>(info.ssi_signo));
                return;
            }
        }
        if (child_event) reap();
    }

    void on_timers() {
        std::int64_t now = svcchan::monotonic_ms();
        // The kill only begins the end: the SIGCHLD that follows leads to on_child_exit(), where
        // start_timed_out_ selects the timeout error. Clearing the deadline stops a second kill
        // and keeps poll() from spinning on it.
        if (child_ != 0 && !reported_ && start_deadline_ > 0 && now >= start_deadline_) {
            note("pid={} made no status report in time", child_);
            start_timed_out_ = true;
            start_deadline_ = 0;
            ::kill(child_, SIGKILL);
        }
        if (child_ != 0 && reported_stopped_ && kill_deadline_ > 0 && now >= kill_deadline_) {
            note("pid={} lingers after reporting stopped", child_);
            kill_deadline_ = 0;
            ::kill(child_, SIGKILL);
        }
        if (restart_at_ > 0 && now >= restart_at_) {
            restart_at_ = 0;
            // The service may have been deleted or disabled during the delay, so the database is
            // consulted again before the restart.
            if (deleted_ || !still_defined() || config_.start_type == kServiceDisabled) {
                done_ = true;
                return;
            }
            launch();
        }
        if (!controls_.empty() && controls_.front().sent && now >= controls_.front().deadline) {
            reply_control(controls_.front().client, kErrorServiceRequestTimeout);
            // Removing the control lets the next one go out; a late answer to this one no longer
            // matches the front's sequence number.
            controls_.pop_front();
            send_next_control();
        }
    }

    void save_state() {
        svcdb::RunState st;
        st.service_id = service_id_;
        st.supervisor_pid = static_cast<std::uint32_t>(::getpid());
        st.process_id = static_cast<std::uint32_t>(child_);
        st.status = status_;
        st.failures = failures_;
        // A failed write is noted and otherwise ignored, so supervision goes on with the state in
        // memory.
        if (auto w = svcdb::write_run_state(paths_, st); !w) note("cannot write state: {}", w.error().text);
    }

    void finish() {
        ::unlink(paths_.socket.c_str());
        if (listen_fd_ >= 0) ::close(listen_fd_);
        // Clients with queued controls, connections without a request and starts still unanswered
        // all get closed here, so no caller is left hanging on an open descriptor.
        fail_controls(kErrorServiceNotActive);
        for (int c : clients_)
            ::close(c);
        clients_.clear();
        notify_waiters(kErrorProcessAborted);
        // A service deleted while it ran leaves the database with its process.
        auto marked = [&](const svcdb::ServiceEntry& e) {
            return e.id == service_id_ && e.marked_for_delete;
        };
        // First a look without the lock, as usually nothing is marked. The entries are loaded
        // again under the lock before erasing, so that changes made in between are not
        // overwritten.
        auto current = svcdb::load(dir_);
        if (!current || std::none_of(current->begin(), current->end(), marked)) {
            note("supervisor ends");
            return;
        }
        if (auto lock = svcdb::DbLock::acquire_for(dir_, 2000)) {
            if (auto entries = svcdb::load(dir_)) {
                auto before = entries->size();
                std::erase_if(*entries, marked);
                if (entries->size() != before) svcdb::save(dir_, *entries);
            }
        }
        note("supervisor ends");
    }

    fs::path dir_;
    std::string name_;
    svcdb::RunPaths paths_;
    double scale_ = 1.0;

    int sig_fd_ = -1;
    int listen_fd_ = -1;
    // Accepted connections whose request has not been read yet.
    std::vector<int> clients_;
    std::vector<Waiter> waiters_;
    std::deque<PendingControl> controls_;
    std::uint32_t next_seq_ = 1;

    // Zero until a saved state or the first launch supplies it; afterwards it ties the supervisor
    // to that one database entry.
    std::uint64_t service_id_ = 0;
    ServiceConfig config_;
    FailureCounter failures_;

    // Zero when no process is running, as during a restart delay.
    pid_t child_ = 0;
    int channel_ = -1;
    // Set by HELLO; controls are refused before that.
    bool connected_ = false;
    bool reported_ = false;
    bool reported_stopped_ = false;
    bool start_timed_out_ = false;
    bool start_requested_ = false;
    bool deleted_ = false;
    bool done_ = false;
    ServiceStatus status_;
    // Wall-clock time of the stopped report, while the three deadlines below use the monotonic
    // clock and treat 0 as unset.
    std::int64_t failure_time_ms_ = 0;
    std::int64_t start_deadline_ = 0;
    std::int64_t kill_deadline_ = 0;
    std::int64_t restart_at_ = 0;
};

int run_supervisor(const fs::path& dir, const std::string& name) {
    // Checks that descriptors 3 and 4 were really inherited; without them there is nobody to
    // report to. They are then made close-on-exec so the service does not get them, and higher
    // ones are closed.
    if (::fcntl(kLockFd, F_GETFD) < 0 || ::fcntl(kReadyFd, F_GETFD) < 0) {
        std::fprintf(stderr, "brenlow-svcd: --run is for the service manager\n");
        return 2;
    }
    ::fcntl(kLockFd, F_SETFD, FD_CLOEXEC);
    ::fcntl(kReadyFd, F_SETFD, FD_CLOEXEC);
    ::close_range(kReadyFd + 1, ~0U, 0);

    // Detach from the caller: it reaps this first process at once.
    pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid > 0) ::_exit(0);
    // Because of this change of directory, dir has to be an absolute path.
    if (::chdir("/") != 0) return 1;
    svcdb::RunPaths paths = svcdb::run_paths(dir, name);
    int out = ::open(paths.output.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // If the output file cannot be opened, messages keep going to the inherited stderr.
    if (out >= 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::close(out);
    }
    Supervisor supervisor(dir, name);
    return supervisor.run();
}

int start_auto() {
    auto manager = ServiceManager::open(kScManagerConnect);
    if (!manager) {
        std::fprintf(stderr, "brenlow-svcd: %s\n", manager.error().text.c_str());
        return 1;
    }
    auto entries = svcdb::load(manager->database_dir());
    if (!entries) {
        std::fprintf(stderr, "brenlow-svcd: %s\n", entries.error().text.c_str());
        return 1;
    }
    int failures = 0;
    for (const auto& e : *entries) {
        if (e.marked_for_delete || e.config.start_type != kServiceAutoStart) continue;
        auto service = manager->open_service(e.config.name, kServiceStart);
        tessel::Status started =
            service ? service->start() : tessel::Status(std::unexpected(service.error()));
        // A service that already runs is what was wanted, so it is not a failure. Other errors are
        // printed and counted, and the remaining services still get their turn.
        if (!started && started.error().os_code != static_cast<int>(kErrorServiceAlreadyRunning)) {
            std::fprintf(stderr, "brenlow-svcd: %s: %s\n", e.config.name.c_str(),
                         started.error().text.c_str());
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace

// Returns the process exit code, with 2 for wrong usage. The --run form takes the database
// directory and the service name and is left out of the usage text because the manager calls it.
int service_supervisor_main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--run") return run_supervisor(argv[2], argv[3]);
    if (argc == 2 && std::string_view(argv[1]) == "--start-auto") return start_auto();
    std::fprintf(stderr, "usage: brenlow-svcd --start-auto\n");
    return 2;
}

}  // namespace platform
