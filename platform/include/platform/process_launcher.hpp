#pragma once
// Starting a program that outlives the app (the downloaded installer, the elevated relaunch):
// detached, in a session of its own, never waited for.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/io_error.hpp"

namespace platform {

class ProcessLauncher {
  public:
    virtual ~ProcessLauncher() = default;
    // Succeeds once the program has been started; a program that cannot be executed is an error
    // (the system's text), reported here rather than lost in the detached child.
    virtual tessel::Status launch_detached(const std::filesystem::path& program,
                                           const std::vector<std::string>& args,
                                           const std::filesystem::path& working_folder) = 0;
    // The same with administrator rights (Windows' elevation prompt; here pkexec, or a plain
    // start when this process is root). Launchers without elevation refuse.
    virtual tessel::Status launch_elevated(const std::filesystem::path& program,
                                           const std::vector<std::string>& args,
                                           const std::filesystem::path& working_folder) {
        (void)program, (void)args, (void)working_folder;
        return tessel::fail(tessel::ErrorKind::Unsupported, "elevated launch not available");
    }
};

std::unique_ptr<ProcessLauncher> system_process_launcher();

}  // namespace platform
