/*
 * Rebuilds a Windows command line from argv, splits it again, and turns the resulting words into a
 * config path and a run mode.
 */
#include "tessel/cmdline.hpp"

#include <algorithm>

#include "platform/windows_args.hpp"

namespace tessel {

std::vector<std::string> process_arguments(int argc, const char* const* argv) {
    const std::vector<std::string> given(argv, argv + std::max(argc, 0));
    return platform::split_command_line(platform::join_argv_windows(given));
}

Invocation scan_arguments(std::span<const std::string> args) {
    Invocation inv;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool has_next = i + 1 < args.size();
        if (a == "-mem" || a == "--mem") {
            // The value is stepped over although unused, so that one such as --service is not
            // taken for an option.
            if (has_next) ++i;
        } else if (a == "-config" || a == "--config") {
            // As the last word, -config has no value and the path stays as it was.
            if (has_next) inv.config_path = args[++i];
        } else if (a == "--service") {
            inv.mode = RunMode::Service;
        } else if (a == "--install-service") {
            inv.mode = RunMode::InstallService;
        } else if (a == "--uninstall-service") {
            inv.mode = RunMode::UninstallService;
        }
    }
    return inv;
}

}  // namespace tessel
