#pragma once
// The tessel child process as the launcher sees it: started with its arguments, working folder
// and extra environment, its two outputs as UTF-8 lines, its exit code, and the two ways to end
// it. An interface so that the launcher's rules can be driven without a process.

#include <QString>
#include <QStringList>

#include <QProcessEnvironment>
#include <functional>
#include <memory>

#include "connection/ports/conn_error.hpp"

namespace brenlow::connection {

class CoreChild {
  public:
    struct Events {
        std::function<void(const QString& line)> stdoutLine;
        std::function<void(const QString& line)> stderrLine;
        // After the last line of both outputs. A child killed by a signal reports -1.
        std::function<void(int exitCode)> exited;
    };

    virtual ~CoreChild() = default;
    // The process id once it runs; events arrive on the event loop afterwards.
    virtual ConnResult<qint64> start(const QString& program, const QStringList& args, const QString& workingFolder,
                                     const QProcessEnvironment& extraEnv, Events events) = 0;
    // Asks it to end (SIGTERM; a console close on Windows).
    virtual void terminate() = 0;
    // Ends it at once.
    virtual void kill() = 0;
    virtual bool running() const = 0;
};

using CoreChildFactory = std::function<std::unique_ptr<CoreChild>()>;

// A real child that the kernel ends when the app ends. Dropping it kills a child still running.
std::unique_ptr<CoreChild> systemCoreChild();

}  // namespace brenlow::connection
