#pragma once
// What the app's benchmark programs share: CPU and memory figures of a process from /proc, waits
// on the Qt event loop that sleep between polls (a busy spin would show up in the CPU figures it
// is meant to measure), percentiles, the signed-in app over the end-to-end world with a node list
// of any length, and the markdown rows the programs print for bench/app_run.
#include <sys/types.h>

#include <QString>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace brenlow::app::e2e {
class World;
}

namespace brenlow::appbench {

// Seconds of CLOCK_MONOTONIC, the clock perf's timestamps are taken on (perf record -k mono).
double monotonicSeconds();
// When this process started, on the same clock (10 ms resolution).
double processStartSeconds();

// User plus system CPU seconds of the process (all its threads); 0 when it is gone.
double cpuSeconds(pid_t pid);
// VmRSS and VmHWM in KiB; 0 when unreadable.
long residentKiB(pid_t pid);
long peakResidentKiB(pid_t pid);
// Resets this process's VmHWM to its current resident size.
void resetPeakResident();

// Runs the event loop (sleeping in it) until `done` holds, polling every `pollMs`; false on the limit.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit, int pollMs = 5);
// Runs the event loop, sleeping in it, for `d`.
void idleFor(std::chrono::milliseconds d);

// CPU of `pids` over `d` of the event loop idling, in percent of one core each.
std::vector<double> cpuPercentWhileIdle(const std::vector<pid_t>& pids, std::chrono::milliseconds d);

// Nearest-rank percentile of `values` (0 < p <= 100); 0 for none.
double percentile(std::vector<double> values, double p);
double median(std::vector<double> values);

// Scripts the world's backend with the demo account and `count` nodes named "N 001".. spread over
// the world's three local nodes.
void scriptNodes(app::e2e::World& world, int count);

// A markdown table: a header row with its rule, and rows.
void printHeader(const std::vector<std::string>& columns);
void printRow(const std::vector<std::string>& cells);
std::string fixed(double value, int decimals);
std::string mib(long kib);
// "met" or "MISSED".
std::string verdict(bool met);

}  // namespace brenlow::appbench
