// A small service for the service manager's tests. It reports start pending, then running,
// and stopped (exit code 0) after a stop or shutdown control.
//   --log <file>        appends "args ...", "control <code>" and "main returned" lines
//   --start-delay <ms>  stays start pending this long before reporting running
//   --fail-after <ms>   reports stopped with exit codes 1066 and 1 after running this long
//   --exit-early        ends with status 3 before connecting to the manager

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/service_host.hpp"

namespace {

// Empty means no logging. `main` fills in this and the two times below before the dispatcher
// starts, and they do not change afterwards.
std::string g_log;
int g_start_delay_ms = 0;
// A negative value means no limit: the service runs until it is told to stop.
int g_fail_after_ms = -1;

// Guards `g_stop` and also keeps log lines from different threads apart.
std::mutex g_mu;
std::condition_variable g_cv;
bool g_stop = false;

// Takes `g_mu` itself, so no caller may hold it: the mutex is not recursive. The file is opened
// and closed for each line, so a line is written out by the time the call returns.
void log_line(const std::string& line) {
    if (g_log.empty()) return;
    std::lock_guard lock(g_mu);
    std::ofstream(g_log, std::ios::app) << line << "\n";
}

// Logs before taking the lock, then only sets the flag and wakes `service_main`, which reports the
// stopped state itself.
std::uint32_t handler(std::uint32_t control, std::uint32_t, void*) {
    log_line("control " + std::to_string(control));
    switch (control) {
        case platform::kServiceControlStop:
        case platform::kServiceControlShutdown: {
            std::lock_guard lock(g_mu);
            g_stop = true;
            g_cv.notify_all();
            return 0;
        }
        case platform::kServiceControlInterrogate:
            return 0;
        default:
            return platform::kErrorCallNotImplemented;
    }
}

void report(platform::ServiceStatusHandle h, std::uint32_t state, std::uint32_t accepted,
            std::uint32_t exit_code, std::uint32_t specific, std::uint32_t checkpoint,
            std::uint32_t wait_hint) {
    platform::ServiceStatus s;
    s.current_state = state;
    s.controls_accepted = accepted;
    s.win32_exit_code = exit_code;
    s.service_specific_exit_code = specific;
    s.checkpoint = checkpoint;
    s.wait_hint = wait_hint;
    // A refused status is printed to standard error and the service carries on.
    if (auto r = platform::ServiceHost::set_service_status(h, s); !r)
        std::fprintf(stderr, "fake_service: status %u failed: %s\n", state, r.error().text.c_str());
}

// The handler is registered first because every status report needs the handle that this returns.
void service_main(std::vector<std::string>) {
    auto h = platform::ServiceHost::register_service_ctrl_handler("FakeService", handler);
    if (!h) {
        std::fprintf(stderr, "fake_service: register failed: %s\n", h.error().text.c_str());
        return;
    }
    // No controls are accepted while the start is pending; stop and shutdown are offered only with
    // the running state.
    report(*h, platform::kServiceStartPending, 0, 0, 0, 1, 30000);
    std::this_thread::sleep_for(std::chrono::milliseconds(g_start_delay_ms));
    report(*h, platform::kServiceRunning, platform::kServiceAcceptStop | platform::kServiceAcceptShutdown, 0,
           0, 0, 0);
    bool failed = false;
    {
        std::unique_lock lock(g_mu);
        // The timed wait returns the flag's value, so `failed` is true only if the time ran out
        // with no stop requested. A stop that came before the wait is not lost, because the flag
        // is checked first.
        if (g_fail_after_ms >= 0)
            failed = !g_cv.wait_for(lock, std::chrono::milliseconds(g_fail_after_ms), [] { return g_stop; });
        else
            g_cv.wait(lock, [] { return g_stop; });
    }
    // The lock was released with the block above, which `log_line` below depends on.
    if (failed)
        report(*h, platform::kServiceStopped, 0, platform::kErrorServiceSpecificError, 1, 0, 0);
    else
        report(*h, platform::kServiceStopped, 0, 0, 0, 0, 0);
    log_line("main returned");
}

}  // namespace

int main(int argc, char** argv) {
    std::string args = "args";
    bool exit_early = false;
    // An option's value is not skipped but visited as an argument too, so "--log f" is recorded as
    // "args [--log] [f]".
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        args += " [" + std::string(a) + "]";
        if (a == "--log" && i + 1 < argc) {
            g_log = argv[i + 1];
        } else if (a == "--start-delay" && i + 1 < argc) {
            g_start_delay_ms = std::atoi(argv[i + 1]);
        } else if (a == "--fail-after" && i + 1 < argc) {
            g_fail_after_ms = std::atoi(argv[i + 1]);
        } else if (a == "--exit-early") {
            exit_early = true;
        }
    }
    // Written after the loop because the log's path is known only once the options are read.
    log_line(args);
    if (exit_early) return 3;
    auto r = platform::ServiceHost::start_service_ctrl_dispatcher("FakeService", service_main);
    if (!r) {
        std::fprintf(stderr, "service dispatcher failed: %s\n", r.error().diagnostic().c_str());
        return 1;
    }
    return 0;
}
