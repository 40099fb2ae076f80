// Child processes: arguments as given, both outputs drained, exit codes, the time limit.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "output_text.hpp"
#include "platform/command_runner.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

TEST(RunCommand, ArgumentsArriveUnchanged) {
    // `printf` repeats its format until the arguments run out, so the six arguments after the
    // format give six lines. The bar marks where each one ends, and the empty argument shows up as
    // a line with the bar alone.
    const Args args = {"%s|\n", "a b", "\"quoted\"", "it's", "", "x;y $HOME `id`", "back\\slash"};
    auto r = run_command("printf", args, 10s);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(text(r->out), "a b|\n\"quoted\"|\nit's|\n|\nx;y $HOME `id`|\nback\\slash|\n");
    EXPECT_TRUE(r->err.empty());
}

TEST(RunCommand, TheCommandInheritsNoDescriptorOfOurs) {
    // As a library makes them: without close-on-exec.
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    const int file = ::open("/dev/null", O_RDONLY);
    // Numbers below 3 would be standard streams, which the child has anyway, and a leak could not
    // be told apart from them.
    ASSERT_GE(sock, 3);
    ASSERT_GE(file, 3);
    // `$$` is the shell's own process id, so the listing shows what the shell was started with.
    auto r = run_command("sh", {"-c", "ls /proc/$$/fd"}, 10s);
    ::close(sock);
    ::close(file);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(text(r->out), "0\n1\n2\n");
}

// Both amounts exceed the 65,536 bytes a Linux pipe holds by default, so the child cannot finish
// unless both pipes are emptied while it runs.
TEST(RunCommand, DrainsBothOutputsAtOnce) {
    // Standard error fills first: a reader that waited for the end of standard output would stall the child.
    auto r = run_command("sh",
                         {"-c",
                          "head -c 150000 /dev/zero | tr '\\0' e >&2; head -c 200000 /dev/zero | tr '\\0' o;"
                          " exit 3"},
                         20s);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_EQ(r->out, std::vector<std::uint8_t>(200000, 'o'));
    EXPECT_EQ(r->err, std::vector<std::uint8_t>(150000, 'e'));
}

TEST(RunCommand, ExitCodes) {
    // A command ended by a signal is reported as 128 plus the signal number, so SIGTERM (15) gives
    // 143.
    struct Case {
        Args args;
        int want;
    };
    const Case cases[] = {
        {{"-c", "exit 0"}, 0},
        {{"-c", "exit 1"}, 1},
        {{"-c", "exit 255"}, 255},
        {{"-c", "kill -TERM $$"}, 128 + SIGTERM},
        {{"-c", "read line; exit $?"}, 1},  // standard input is empty
    };
    for (const auto& c : cases) {
        auto r = run_command("sh", c.args, 10s);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->exit_code, c.want) << c.args[1];
    }
    // A program that cannot be found is an error of the call itself, not a result with an exit
    // code.
    auto missing = run_command("brenlow-no-such-program", {}, 10s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, tessel::ErrorKind::NotFound);
}

// True when the process has no stat entry or is a zombie. The name in parentheses may itself
// contain spaces or parentheses, so the search starts from the last ")": in "42 (sh) Z 1" that is
// position 6 and the state is at position 8.
bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(RunCommand, TimeLimitKillsTheCommandAndWhatItStarted) {
    const auto pid_file = std::filesystem::temp_directory_path() / ("brl-run-" + std::to_string(::getpid()));
    const auto start = std::chrono::steady_clock::now();
    // The shell records the pid of its background sleep and then waits for it, so the one-second
    // limit expires while both are alive.
    auto r = run_command("sh", {"-c", "sleep 30 & echo $! > " + pid_file.string() + "; wait"}, 1000ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, tessel::ErrorKind::TimedOut);
    EXPECT_EQ(r.error().text, "sh timed out after 1000 ms");
    // Well below the 30 seconds of the sleep, so the call cannot have waited for it to end, yet
    // loose enough for a slow machine.
    EXPECT_LT(took, 10s);

    pid_t sleeper = 0;
    std::ifstream(pid_file) >> sleeper;
    std::filesystem::remove(pid_file);
    ASSERT_GT(sleeper, 0);
    // A killed process may take a moment to disappear; this allows about two seconds.
    for (int i = 0; i < 200 && !gone(sleeper); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone(sleeper));
    // Leaves no sleeping process behind when the check has failed.
    if (!gone(sleeper)) ::kill(sleeper, SIGKILL);
}

TEST(RunSystemCommand, UnknownFormsEndWithExitCodeOne) {
    for (const auto& [program, args] : std::vector<std::pair<std::string, Args>>{
             {"netsh", {"interface", "ipv6", "show", "addresses"}},
             {"netsh", {}},
             {"sc", {"delete", "BrenlowService"}},  // the app never removes a service
         }) {
        auto r = run_system_command(program, args, 10s);
        // An unknown form still counts as a completed run: the call succeeds, and the refusal is
        // in the exit code and the error text.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->exit_code, 1) << program;
        EXPECT_TRUE(r->out.empty());
        EXPECT_TRUE(text(r->err).starts_with("unknown command form: " + program)) << text(r->err);
    }
}

}  // namespace
}  // namespace platform
