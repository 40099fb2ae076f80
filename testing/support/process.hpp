#pragma once
// Child processes for integration tests: spawn with captured output, wait with a limit, kill.
// A Process that goes out of scope kills its child, so a failing test leaves nothing running.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct ExitStatus {
    bool exited = false;  // false: killed by a signal
    int code = -1;        // exit code, or the signal number
};

class Process {
public:
    struct Options {
        std::map<std::string, std::string> env;  // added to (or replacing in) the environment
        std::string cwd;
        bool capture_stdout = true;
        bool capture_stderr = true;
        bool new_session = false;
    };

    static Process spawn(const std::vector<std::string>& argv, const Options& opts);
    static Process spawn(const std::vector<std::string>& argv) { return spawn(argv, Options{}); }
    Process() = default;
    Process(Process&& o) noexcept;
    Process& operator=(Process&& o) noexcept;
    ~Process();

    pid_t pid() const { return pid_; }
    bool running();
    void signal(int sig);
    // Waits for the end; nothing when the limit passed first.
    std::optional<ExitStatus> wait(std::chrono::milliseconds limit);
    // Reads standard output until a line that starts with `prefix` (without its line feed).
    std::optional<std::string> read_line_starting(const std::string& prefix, std::chrono::milliseconds limit);
    // Everything read so far from standard output / standard error (drains what is ready).
    std::string out();
    std::string err();
    // Kills the child (SIGKILL) and reaps it.
    void kill();

private:
    void pump(int timeout_ms);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::size_t line_pos_ = 0;
    std::optional<ExitStatus> status_;
};

// Runs a command to its end and gives its exit status and output (a shell-free argv).
struct RunResult {
    ExitStatus status;
    std::string out;
    std::string err;
};
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace testing_support
