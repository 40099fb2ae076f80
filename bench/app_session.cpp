/*
 * Builds the whole app in one process, lets a benchmark drive it through sign-in and connection,
 * and takes it down again. Each layer is built on the one before: the composition, the window over
 * it, then the shell from the window's dependencies. The calls that take a limit start a task and
 * wait for it with waitFor, so they return only when it is done or the time is up. Callers wait
 * for the started task first, then sign in, then connect.
 */
#include "app_session.hpp"

#include <QCoreApplication>
#include <QEvent>

#include "app_bench_support.hpp"
#include "brenlow/app_settings.hpp"
#include "e2e_world.hpp"
#include "foundation/app_version.hpp"
#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "platform/app_paths.hpp"
#include "shell/kit/app_theme.hpp"
#include "shell/root/root_shell.hpp"
#include "shell/screens/connect/connect_tab.hpp"
#include "shell/window/app_frame.hpp"
#include "testing/mock_backend_fixture.hpp"

namespace brenlow::appbench {

using namespace std::chrono_literals;

void setUpLikeMain(QApplication& app) {
    QApplication::setApplicationName(QStringLiteral("Brenlow"));
    QApplication::setApplicationVersion(QString::fromLatin1(foundation::kAppVersion));
    // Closing or hiding the last window must not end the event loop.
    QApplication::setQuitOnLastWindowClosed(false);
    shell::kit::applyAppTheme(app);
}

AppSession::AppSession(const std::function<void(const char*)>& mark) {
    // `mark` may be empty, and calling an empty std::function throws, hence the check.
    const auto step = [&](const char* what) {
        if (mark) mark(what);
    };
    auto& log = foundation::LogService::instance();
    // A missing work folder is only logged; the build goes on.
    if (auto work = platform::AppPaths::work_folder(); !work)
        log.logWarn(QStringLiteral("App"),
                    QStringLiteral("work folder unavailable: ") + QString::fromStdString(work.error().text));
    composition_ = std::make_unique<app::AppComposition>(app::AppSettings::fromEnvironment(),
                                                         foundation::systemClock(), log);
    step("composition built");
    urls_ = app::platformUrlLauncher();
    window_ = std::make_unique<app::AppWindow>(*composition_, *urls_);
    step("window collaborators built");
    shell_ = std::make_unique<shell::frame::App>(window_->appDeps());
    step("shell app built");
    // Only begins the start; the constructor does not wait for it to finish.
    started_ = shell_->start();
}

AppSession::~AppSession() {
    // A request still running would resume into the services dropped below.
    testing::settleApiRequests(20000);
    auto down = composition_->shutdown();
    // Waits 10 s beyond the composition's own stop limit, then goes on with the teardown even if
    // the task is not done.
    waitFor([&] { return down.done(); },
            std::chrono::milliseconds(app::AppComposition::kExitStopLimitMs + 10'000));
    // Reverse order of building, since the window holds references into the composition.
    shell_.reset();
    window_.reset();
    composition_.reset();
    // No event loop runs after this, so objects queued with deleteLater are deleted here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

shell::screens::connect::ConnectTab* AppSession::shownConnectTab() const {
    // There is no frame to ask until the shell has made one, so polling early gives null.
    if (!shell_->frame()) return nullptr;
    auto& root = shell_->frame()->shell();
    auto* tab = dynamic_cast<shell::screens::connect::ConnectTab*>(root.tab(0));
    const bool shown = root.content() == shell::root::RootShell::Content::tabs && root.pageIndex() == 0 &&
                       tab && tab->isVisible();
    return shown ? tab : nullptr;
}

bool AppSession::signIn(std::chrono::milliseconds limit) {
    auto signingIn = composition_->accountNotifier().login(app::e2e::kDemoEmail, app::e2e::kDemoPassword);
    // The result is read only once the task is done; a timeout returns false first.
    return waitFor([&] { return signingIn.done(); }, limit) && signingIn.result().has_value();
}

bool AppSession::connect(std::chrono::milliseconds limit) {
    auto connecting = composition_->connection().connect(false);
    // A finished task is not enough: the connection's state must also say connected.
    return waitFor([&] { return connecting.done(); }, limit) &&
           composition_->connection().state().status == foundation::ConnectionStatus::connected;
}

}  // namespace brenlow::appbench
