/*
 * Adapts the free function run_system_command to the CommandRunner interface: the object keeps no
 * state, and run passes its arguments and the result through unchanged.
 */
#include "platform/app_commands.hpp"

namespace platform {

namespace {

class SystemCommandRunner final : public CommandRunner {
  public:
    tessel::Result<CommandOutput> run(const std::string& program, const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit) override {
        return run_system_command(program, args, limit);
    }
};

}  // namespace

std::unique_ptr<CommandRunner> system_command_runner() {
    return std::make_unique<SystemCommandRunner>();
}

}  // namespace platform
