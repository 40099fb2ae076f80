/*
 * Runs the limit on a thread of its own that sleeps on a condition variable until the destructor
 * sets disarmed_ under the shared mutex, or else ends the process.
 */
#include "brenlow/exit_watchdog.hpp"

#include <unistd.h>

namespace brenlow::app {

std::string exitWatchdogLine(const std::string& what, std::chrono::milliseconds limit, int exitCode) {
    return "[ERR] [App] exit watchdog: " + what + " did not end within " + std::to_string(limit.count()) +
           " ms, ending the process with code " + std::to_string(exitCode) + "\n";
}

void ExitWatchdog::arm(std::chrono::milliseconds limit, int exitCode, std::string what) {
    const std::lock_guard lock(mutex_);
    if (thread_.joinable() || disarmed_) return;
    // Built now: the thread must not allocate or take locks a hung main thread may hold.
    const std::string line = exitWatchdogLine(what, limit, exitCode);
    thread_ = std::thread([this, limit, exitCode, line] {
        std::unique_lock wait(mutex_);
        // The predicate makes a stray wake-up go on waiting for the rest of the limit; true means
        // the destructor came first.
        if (wake_.wait_for(wait, limit, [this] { return disarmed_; })) return;
        (void)!::write(STDERR_FILENO, line.data(), line.size());
        ::_exit(exitCode);
    });
}

ExitWatchdog::~ExitWatchdog() {
    {
        const std::lock_guard lock(mutex_);
        disarmed_ = true;
    }
    wake_.notify_all();
    // Joined only after the lock above is released, since the thread needs the mutex to wake and
    // return.
    if (thread_.joinable()) thread_.join();
}

}  // namespace brenlow::app
