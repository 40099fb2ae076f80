/*
 * Runs commands under a time limit and collects their exit code and both output streams.
 * run_system_command first matches the known forms, most of which go to functions of their own,
 * and hands the remaining netsh forms a step function for starting processes. That step and
 * run_command both end in run_until, which makes the pipes, has spawn start the child, polls until
 * the streams and the child have ended, and reaps it. There a non-zero exit code is still a
 * successful Result; an error means the command could not be started or watched, or ran out of
 * time.
 */
#include "platform/command_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <variant>

#include <fmt/format.h>

#include "app_forms.hpp"
#include "netsh_form.hpp"
#include "output_bytes.hpp"
#include "owned_fd.hpp"

extern char** environ;

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// A deadline that a limit of any size cannot overflow.
Clock::time_point deadline_after(std::chrono::milliseconds limit) {
    const auto now = Clock::now();
    // Compares with the room that is left because adding first would already overflow. The maximum
    // then stands for no deadline, which poll_timeout turns into -1.
    if (limit > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
        return Clock::time_point::max();
    return now + limit;
}

int poll_timeout(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) return -1;
    // Rounding up keeps a last fraction of a millisecond from becoming 0 and making the loop spin.
    // The clamp turns a passed deadline into 0, as poll would wait forever on a negative number,
    // and caps one wait at a minute so the value fits an int.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Follows the shell's convention: a child killed by SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void reap(pid_t pid, int* status) {
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
}

tessel::Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, int out,
                            int err) {
    // The pointers refer to the caller's strings, which must stay unchanged until the spawn
    // returns. The two extra places are for the program name and the closing null.
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The actions run in the order they are added, so both copies must be made before the close
    // from 3 upwards takes away the pipe ends they come from.
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    // Nothing else we hold reaches the command: sockets made by libraries without close-on-exec
    // included, and those made by another thread between their creation and a flag.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // Blocked and ignored signals survive an exec. Without this reset, a command started while
    // SIGPIPE is ignored here would ignore it too.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGCHLD, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // A group of its own, so that a time-out ends whatever the command started as well.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // Searches PATH when the name has no slash, and returns the error number instead of setting
    // errno.
    const int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        auto e = tessel::IoError::from_errno(rc);
        e.text = fmt::format("{}: {}", program, e.text);
        return tessel::fail(std::move(e));
    }
    return pid;
}

tessel::Result<CommandOutput> run_until(const std::string& program, const std::vector<std::string>& args,
                                        Clock::time_point deadline, std::chrono::milliseconds limit) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return tessel::fail(tessel::IoError::from_errno(errno));
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return tessel::fail(tessel::IoError::from_errno(errno));
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

    auto pid = spawn(program, args, out_write.get(), err_write.get());
    if (!pid) return tessel::fail(pid.error());
    // Our copies of the write ends must go, or the pipes would never report their end, even after
    // the child has closed its own.
    out_write.reset();
    err_write.reset();
    // The process's exit becomes readable on this descriptor, so one poll covers pipes and exit.
    Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));

    CommandOutput result;
    std::vector<std::uint8_t>* sinks[2] = {&result.out, &result.err};
    Fd* pipes[2] = {&out_read, &err_read};
    std::vector<std::uint8_t> chunk(64 * 1024);
    bool child_done = exited.get() < 0;  // without a pidfd the wait below blocks instead
    for (;;) {
        // Both conditions are needed: output may still be in the pipes after the exit, and a child
        // may close its streams long before it ends.
        if (pipes[0]->get() < 0 && pipes[1]->get() < 0 && child_done) break;
        pollfd fds[3];
        int n = 0;
        for (auto* p : pipes)
            fds[n++] = {p->get(), POLLIN, 0};
        // poll skips negative descriptors and sets their revents to 0, so closed pipes and a
        // finished child keep their places and the indexes below stay valid.
        fds[n++] = {child_done ? -1 : exited.get(), POLLIN, 0};
        const int timeout = poll_timeout(deadline);
        const int ready = ::poll(fds, n, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            // Saved first, because kill and waitpid may overwrite errno.
            const int err = errno;
            ::kill(-*pid, SIGKILL);
            reap(*pid, nullptr);
            return tessel::fail(tessel::IoError::from_errno(err));
        }
        // A wait of 0 events may just be the one-minute cap running out, so the clock decides. The
        // negated pid addresses the whole process group that spawn set up.
        if (ready == 0 && Clock::now() >= deadline) {
            ::kill(-*pid, SIGKILL);
            reap(*pid, nullptr);
            return tessel::fail(tessel::ErrorKind::TimedOut,
                                fmt::format("{} timed out after {} ms", program, limit.count()));
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) continue;
            // One read for each ready pipe per round, so it does not block and neither stream
            // holds up the other. A hang-up also lands here, and the remaining data is read before
            // the 0 that closes the pipe.
            const auto got = ::read(pipes[i]->get(), chunk.data(), chunk.size());
            if (got > 0) {
                sinks[i]->insert(sinks[i]->end(), chunk.data(), chunk.data() + got);
            } else if (got == 0 || errno != EINTR) {
                pipes[i]->reset();
            }
        }
        if (fds[2].revents != 0) child_done = true;
    }
    int status = 0;
    // Until this call an exited child stays a zombie, which keeps its pid from being reused while
    // the kills above could still aim at it.
    reap(*pid, &status);
    result.exit_code = exit_code_of(status);
    return result;
}

// Gives a refusal the shape of a failed command, with exit code 1 and text on standard error, so
// callers see no Result error.
CommandOutput refused(std::string_view message) {
    CommandOutput out;
    out.exit_code = 1;
    out.err = bytes_of(fmt::format("{}\n", message));
    return out;
}

}  // namespace

tessel::Result<CommandOutput> run_command(const std::string& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit) {
    return run_until(program, args, deadline_after(limit), limit);
}

tessel::Result<CommandOutput> run_system_command(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 std::chrono::milliseconds limit) {
    // The app's forms, carried out in this process.
    if (program == "reg") return run_reg(args);
    if (program == "sc") return run_sc(args, limit);
    if (program == "taskkill") return run_taskkill(args);
    if (program == "net") return run_net(args);
    if (program == "cmd") return run_cmd(args);
    if (program == "route") return run_route_print(args);
    if (program == "powershell") return run_powershell(args);
    // These two netsh forms must be picked out before parse_netsh, which gets whatever netsh lines
    // remain.
    if (program == "netsh" && !args.empty() && same_word(args[0], "winhttp")) return run_winhttp(args);
    if (program == "netsh" && args.size() > 2 && same_word(args[0], "interface") &&
        same_word(args[2], "show"))
        return run_show_interfaces(args);
    if (program != "netsh") return unknown_form(program, args);
    const auto form = parse_netsh(args);
    // The limit covers the whole form, however many commands carry it out.
    const auto deadline = deadline_after(limit);
    // Captures the deadline by reference, so the step must not outlive this call. With a limit of
    // 10 s, a first command that takes 4 s leaves 6 s for the next; the limit itself only goes
    // into the time-out message.
    const CommandStep step = [&](const std::string& p, const std::vector<std::string>& a) {
        return run_until(p, a, deadline, limit);
    };
    if (const auto* r = std::get_if<NetshRefusal>(&form)) return refused(r->message);
    if (const auto* dns = std::get_if<SetDnsServer>(&form)) return set_adapter_dns(*dns, step);
    if (const auto* add = std::get_if<AddFirewallRule>(&form)) return add_firewall_rule(*add, step);
    // std::get throws for another alternative, so a new kind of form needs its own branch above
    // this line.
    return delete_firewall_rule(std::get<DeleteFirewallRule>(form), step);
}

}  // namespace platform
