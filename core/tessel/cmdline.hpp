#pragma once
// tessel's command line: the process's arguments as the Windows C runtime splits its command
// line (platform/windows_args.hpp), and the scan of those arguments into an invocation.

#include <span>
#include <string>
#include <vector>

namespace tessel {

// The process's arguments as the command line gives them, argv[0] first.
std::vector<std::string> process_arguments(int argc, const char* const* argv);

enum class RunMode { Console, InstallService, UninstallService, Service };

struct Invocation {
    std::string config_path = "tessel.json";
    RunMode mode = RunMode::Console;
};

// Scans args[1..] (args[0] is the program path). Option words match whole and case-sensitively:
// -config/--config take the next argument as the path, -mem/--mem skip it, --install-service,
// --uninstall-service and --service set the mode; the last of each wins and anything else is
// ignored.
Invocation scan_arguments(std::span<const std::string> args);

}  // namespace tessel
