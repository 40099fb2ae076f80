#pragma once
// The one place that runs netsh: each argument passed as one argument, both outputs captured,
// under a time limit so a hung command cannot hold the engine's start or stop.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/io_error.hpp"

namespace tessel::engine::tun {

class TunSystem;

inline constexpr std::chrono::seconds kNetshTimeLimit{10};
// What netsh says when a rule to delete is not there.
inline constexpr const char* kNoMatchingRule = "No rules match the specified criteria.";

// "exit code: <n>", the code in hexadecimal with 0x for 0x80000000 and above.
std::string netsh_status_text(std::uint32_t exit_code);

// Exit code 0: the trimmed standard output, or the trimmed standard error when the output is
// empty. Another exit code: "netsh <args> failed status=<status> stdout=<out> stderr=<err>".
// Past the time limit the command is killed: "netsh <args> timed out after 10000 ms" (timed
// out). A command that cannot be started gives the system's error.
Result<std::string> run_netsh(TunSystem& system, const std::vector<std::string>& args);

}  // namespace tessel::engine::tun
