#pragma once
// Windows commands (reg, netsh, sc, taskkill, net, powershell) run off the event loop: the runner
// blocks until the child ends or its limit passes, so each run goes to the thread pool and its
// result comes back to the loop.
#include <chrono>
#include <string>
#include <vector>

#include "foundation/background.hpp"
#include "foundation/task.hpp"
#include "platform/app_commands.hpp"

namespace brenlow::foundation {

using CommandResult = tessel::Result<platform::CommandOutput>;

// `runner` must outlive the run; it is called on a pool thread.
inline Task<CommandResult> runCommand(platform::CommandRunner& runner, std::string program,
                                                  std::vector<std::string> args, int limitMs) {
    Callback<CommandResult> call(
        [&runner, program = std::move(program), args = std::move(args),
         limitMs](Callback<CommandResult>::Resolve resolve) {
            runInBackground<CommandResult>(
                [&runner, program, args, limitMs] {
                    return runner.run(program, args, std::chrono::milliseconds(limitMs));
                },
                std::move(resolve));
        });
    co_return co_await call;
}

}  // namespace brenlow::foundation
