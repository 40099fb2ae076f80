/*
 * Signs a demo account in within this process, then runs the real app as a child that can start
 * from the saved session. The child is watched until it ends or the user interrupts; then it is
 * asked to stop and, past a time limit, killed. The system proxy settings from before and after
 * are compared, and the return value combines that check with the child's exit code.
 */
#include "brenlow/demo_desktop.hpp"

#include <QCoreApplication>

#include <fmt/format.h>

#include <csignal>
#include <chrono>
#include <optional>
#include <thread>

#include "brenlow/app_composition.hpp"
#include "brenlow/app_settings.hpp"
#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "support/process.hpp"
#include "testing/app_world.hpp"
#include "testing/mock_backend_fixture.hpp"

namespace brenlow::app {

namespace {

using namespace std::chrono_literals;

// Signs the demo account in with the app's own account service, over the settings the app reads.
bool signIn(testing::DemoWorld& world, const DesktopOptions& options) {
    // This composition lives only for the sign-in and is shut down before the app is started, so
    // the two do not work on the same stored session at once.
    AppComposition composition(AppSettings::fromEnvironment(), foundation::systemClock(),
                               foundation::LogService::instance());
    auto started = composition.start();
    bool ok = testing::waitUntil([&] { return started.done(); }, 30000);
    if (ok) {
        auto login = composition.accountNotifier().login(world.account().email, world.account().password);
        // The result is read only once the task is done; on a timeout the second operand is
        // skipped, and so is the error message below.
        ok = testing::waitUntil([&] { return login.done(); }, 30000) && login.result().has_value();
        if (!ok && login.done())
            options.say("sign-in failed: " + login.result().error().message.toStdString());
    }
    // A successful login is not enough: the app is a separate process and can only find a session
    // that was actually saved.
    ok = ok && composition.sessions().readSessionToken().has_value();
    auto down = composition.shutdown();
    // Shutdown runs after a failed sign-in too. Its outcome does not change the return value.
    testing::waitUntil([&] { return down.done(); }, AppComposition::kExitStopLimitMs + 10000);
    testing::settleApiRequests();
    // Objects released with `deleteLater` are normally deleted by the event loop; they are flushed
    // here while the composition still exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return ok;
}

}  // namespace

int runOnDesktop(testing::DemoWorld& world, const DesktopOptions& options) {
    // Taken before the sign-in, so that changes made by the composition in this process would be
    // noticed as well.
    const std::string proxyBefore = world.proxySettings();
    if (!signIn(world, options)) {
        options.say("the demo account could not sign in:\n" + testing::appLogTail(40));
        return 1;
    }
    options.say("signed in as " + world.account().email.toStdString());

    // A session of its own: the terminal's Ctrl+C comes here, and the app is asked to stop in turn.
    testing_support::Process::Options spawn;
    spawn.capture_stdout = false;
    spawn.capture_stderr = false;
    spawn.new_session = true;
    auto app = testing_support::Process::spawn({options.appProgram.string()}, spawn);
    options.say(fmt::format("running {} (pid {}): press the switch on CONNECT to connect;\n"
                            "  then curl -x http://127.0.0.1:7890 {} goes through the node.\n"
                            "  Quit from the tray or press Ctrl+C here to stop everything.",
                            options.appProgram.string(), app.pid(), world.checkUrl().toStdString()));
    // `interrupted` may be empty, in which case only the app's own end leaves the loop.
    while (app.running() && !(options.interrupted && options.interrupted()))
        std::this_thread::sleep_for(100ms);
    std::optional<testing_support::ExitStatus> status;
    if (app.running()) {
        options.say("stopping the app");
        app.signal(SIGTERM);
        // The app's own exit limit for tessel, and some time for the system proxy.
        status = app.wait(std::chrono::milliseconds(AppComposition::kExitStopLimitMs + 15000));
        if (!status) {
            options.say("the app did not stop; killing it");
            app.kill();
        }
    } else {
        // The process has already ended, so a zero wait is enough to collect its status.
        status = app.wait(0ms);
    }
    // An app that exits with 3 gives 3. One ended by a signal, or killed above with no status
    // collected, gives 1.
    int rc = status && status->exited ? status->code : 1;
    // A changed proxy turns even a clean exit code of 0 into 1.
    if (const auto now = world.proxySettings(); now != proxyBefore) {
        options.say("the system proxy is not as before:\n" + now);
        rc = 1;
    } else {
        options.say("the app has ended; the system proxy is as before");
    }
    return rc;
}

}  // namespace brenlow::app
