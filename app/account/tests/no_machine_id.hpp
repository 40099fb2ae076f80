#pragma once
// A command runner for which the machine has no identifier: every command fails, so the device
// identifier falls back to random bytes without running anything.
#include "platform/app_commands.hpp"

namespace brenlow::account::testing_support {

class NoMachineId : public platform::CommandRunner {
  public:
    tessel::Result<platform::CommandOutput> run(const std::string&, const std::vector<std::string>&,
                                                std::chrono::milliseconds) override {
        return platform::CommandOutput{1, {}, {}};
    }
};

}  // namespace brenlow::account::testing_support
