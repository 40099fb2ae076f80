// The window over the real composition against the mock backend: it opens on the login page, and
// signing in through the page brings the CONNECT tab. Runs again inside a fresh network namespace
// with only loopback; no tessel is started.
#include <QDir>
#include <QLocale>
#include <QPixmap>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "brenlow/app_composition.hpp"
#include "brenlow/app_settings.hpp"
#include "brenlow/app_window.hpp"
#include "e2e_world.hpp"
#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "shell/kit/action_button.hpp"
#include "shell/kit/form_text_field.hpp"
#include "shell/root/root_shell.hpp"
#include "shell/screens/connect/connect_tab.hpp"
#include "shell/screens/connect/node_list_panel.hpp"
#include "shell/screens/login/login_page.hpp"
#include "shell/window/app_frame.hpp"
#include "shell/window/app_host.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace brenlow::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::root::RootShell;

bool insideTestNamespace() {
    return qEnvironmentVariableIsSet("BRENLOW_E2E_INSIDE");
}

// Runs this test again inside a fresh namespace, then checks that nothing it started is left there.
void runInFreshNamespace() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    testing_support::NetNs ns = testing_support::NetNs::create("win");
    const auto self = fs::read_symlink("/proc/self/exe").string();
    const auto r = ns.run(
        {"env", "BRENLOW_E2E_INSIDE=1", "QT_QPA_PLATFORM=offscreen", self, "--gtest_filter=" + filter}, 240s);
    EXPECT_TRUE(r.status.exited && r.status.code == 0) << "inside the namespace:\n" << r.out << "\n" << r.err;
    const auto left = ns.processes_left();
    EXPECT_TRUE(left.empty()) << "processes left in the namespace:\n" << left;
}

void saveShot(QWidget& window, const QString& name) {
    const QString dir = QStringLiteral(BRENLOW_SOURCE_DIR "/build/screenshots/app");
    QDir().mkpath(dir);
    EXPECT_TRUE(window.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png")))
        << name.toStdString();
}

TEST(AppWindow, OpensOnTheLoginPageAndSigningInThroughItShowsTheConnectTab) {
    if (!insideTestNamespace()) return runInFreshNamespace();
    e2e::World world;
    AppComposition composition(AppSettings::fromEnvironment(), foundation::systemClock(),
                               foundation::LogService::instance());
    const auto urls = platformUrlLauncher();
    AppWindow window(composition, *urls);
    shell::frame::AppDeps deps = window.appDeps();
    deps.proposedLocale = QLocale(QLocale::English);
    {
        shell::frame::App app(std::move(deps));
        auto started = app.start();
        ASSERT_TRUE(e2e::finish(started, 60s)) << e2e::appLogTail();
        ASSERT_NE(app.frame(), nullptr);
        QWidget& frame = *app.frame();
        RootShell& shell = app.frame()->shell();
        EXPECT_TRUE(frame.isVisible());

        // Signed out: the login card, once the start-up indicator has gone.
        auto* login = dynamic_cast<shell::screens::LoginPage*>(shell.loginPage());
        ASSERT_TRUE(e2e::spinUntil(
            [&] {
                login = dynamic_cast<shell::screens::LoginPage*>(shell.loginPage());
                return shell.content() == RootShell::Content::login && login && login->isVisible() &&
                       !login->busyShown() && !shell.showingIndicator();
            },
            30s))
            << e2e::appLogTail();
        EXPECT_EQ(login->content(), shell::screens::LoginContent::manualLogin);
        EXPECT_TRUE(login->emailField()->isVisible());
        EXPECT_TRUE(login->loginButton()->isVisible());
        // The administrator dialog now has the window to open over.
        EXPECT_EQ(window.window(), &frame);
        e2e::spinFor(600ms);
        saveShot(frame, QStringLiteral("window-login-en"));

        login->emailField()->setText(QString::fromLatin1(e2e::kDemoEmail));
        login->passwordField()->setText(QString::fromLatin1(e2e::kDemoPassword));
        login->loginButton()->click();

        // Signed in: the tabs on CONNECT, its node list filled from the subscription before any
        // connect (the Auto Select row and one row per node).
        shell::screens::connect::ConnectTab* connect = nullptr;
        ASSERT_TRUE(e2e::spinUntil(
            [&] {
                connect = dynamic_cast<shell::screens::connect::ConnectTab*>(shell.tab(0));
                return shell.content() == RootShell::Content::tabs && shell.pageIndex() == 0 && connect &&
                       connect->isVisible() && connect->nodeList()->isVisible() &&
                       connect->nodeList()->model().rowCount() == static_cast<int>(e2e::kNodes.size()) + 1;
            },
            60s))
            << "content=" << static_cast<int>(shell.content()) << " page=" << shell.pageIndex()
            << " tab=" << (connect ? (connect->isVisible() ? "shown" : "hidden") : "none")
            << " list=" << (connect && connect->nodeList()->isVisible() ? "shown" : "hidden") << "\n"
            << e2e::appLogTail();
        EXPECT_TRUE(composition.accountNotifier().state().signedIn);
        EXPECT_TRUE(composition.sessions().readSessionToken().has_value());
        EXPECT_FALSE(shell.loginPage() && shell.loginPage()->isVisible());
        EXPECT_EQ(composition.connection().state().status, foundation::ConnectionStatus::disconnected);
        EXPECT_EQ(composition.nodeList().state().nodes.size(), e2e::kNodes.size());
        e2e::spinFor(600ms);
        saveShot(frame, QStringLiteral("window-connect-en"));
    }
    auto down = composition.shutdown();
    EXPECT_TRUE(e2e::finish(down, 30s));
}

}  // namespace
}  // namespace brenlow::app
