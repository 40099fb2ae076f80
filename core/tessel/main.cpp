// tessel's process entry: chooses the role from the command line.

#include <cstdio>
#include <exception>

#include "platform/open_file_limit.hpp"
#include "tessel/cmdline.hpp"
#include "tessel/console/console.hpp"
#include "tessel/service/service.hpp"

// The exit code is 1 when a service command fails or the console run throws a std::exception, and
// whatever run_service_dispatcher returns in service mode. Both results of the install and
// uninstall commands go to stderr, so a caller should tell them apart by the exit code.
int main(int argc, char** argv) {
    using namespace tessel;
    // Every admitted connection needs descriptors; a refused raise leaves the limit as it was.
    (void)platform::raise_open_file_limit();
    const auto args = process_arguments(argc, argv);
    const auto inv = scan_arguments(args);
    switch (inv.mode) {
    case RunMode::InstallService:
        if (auto r = install_service(); !r) {
            std::fprintf(stderr, "install-service failed: %s\n", r.error().diagnostic().c_str());
            return 1;
        }
        std::fprintf(stderr, "Brenlow Core service installed and started.\n");
        return 0;
    case RunMode::UninstallService:
        if (auto r = uninstall_service(); !r) {
            std::fprintf(stderr, "uninstall-service failed: %s\n", r.error().diagnostic().c_str());
            return 1;
        }
        std::fprintf(stderr, "Brenlow Core service uninstalled.\n");
        return 0;
    case RunMode::Service: return run_service_dispatcher();
    case RunMode::Console:
        // The catch turns a std::exception from the console run into one line on stderr and exit
        // code 1; uncaught, it would end the process through std::terminate.
        try {
            run_console(inv.config_path);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "console runtime: %s\n", e.what());
            return 1;
        }
        return 0;
    }
    // Reached only if mode holds a value outside the four cases, since each of them returns.
    return 0;
}
