#pragma once
// Bounds the end of the process: once armed, a teardown that has not ended within the limit
// (a destructor that waits forever, a shutdown step that never returns) is cut short with
// _exit(), after one line on standard error that says so. tessel, started to end with its
// parent, goes with the process. Disarmed by its destructor, so the first local of main covers
// the destructors of every later one.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace brenlow::app {

class ExitWatchdog {
  public:
    ExitWatchdog() = default;
    ~ExitWatchdog();
    ExitWatchdog(const ExitWatchdog&) = delete;
    ExitWatchdog& operator=(const ExitWatchdog&) = delete;

    // Starts the limit once; later calls change nothing. `what` names the step in the line.
    void arm(std::chrono::milliseconds limit, int exitCode, std::string what);

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool disarmed_ = false;
    std::thread thread_;
};

// The line written before the forced end.
std::string exitWatchdogLine(const std::string& what, std::chrono::milliseconds limit, int exitCode);

}  // namespace brenlow::app
