#pragma once
// The app's way of running Windows commands (reg, netsh, taskkill, ...): an interface so that a
// controller under test can be given scripted answers. The system runner carries out each known
// command line through run_system_command and answers as the Windows command would.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/command_runner.hpp"

namespace platform {

class CommandRunner {
  public:
    virtual ~CommandRunner() = default;
    virtual tessel::Result<CommandOutput> run(const std::string& program,
                                              const std::vector<std::string>& args,
                                              std::chrono::milliseconds limit) = 0;
};

std::unique_ptr<CommandRunner> system_command_runner();

}  // namespace platform
