// The composed app without a window, end to end: sign in against the mock backend, connect with
// the real tessel (as the app's child, and through the installed service), fetch a page through
// both local proxies, switch node and routing mode, lose the node in use, disconnect. Each test
// runs again inside a fresh network namespace with only loopback; afterwards nothing it started
// is left there, and the system proxy settings, routes and resolver are as before.
#include <signal.h>

#include <QFile>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brenlow/app_composition.hpp"
#include "connection/nodes/node_selection.hpp"
#include "e2e_world.hpp"
#include "support/netns.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::app::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using foundation::ConnectionStatus;
using testing_support::NetNs;

// Runs this test again inside a fresh namespace, then checks that no process is left in it.
void runInFreshNamespace() {
    if (!NetNs::available()) GTEST_SKIP() << "needs root and network namespaces";
    NetNs ns = NetNs::create("e2e");
    runThisTestInside(ns);
}

QString selectedTag(AppComposition& app) {
    return app.nodeList().state().selectedTag;
}

// Waits for the node list to settle on a node other than `from` (any node when empty).
bool settledAwayFrom(AppComposition& app, const QString& from, std::chrono::milliseconds limit) {
    return spinUntil(
        [&] {
            const auto& s = app.nodeList().state();
            return !s.isSwitching && s.pendingTag.isEmpty() && !s.selectedTag.isEmpty() &&
                   s.selectedTag != from && !app.nodeList().switchInFlight();
        },
        limit);
}

// The app signed in with the demo account and started.
struct ComposedApp {
    World& world;
    std::unique_ptr<AppComposition> app;

    explicit ComposedApp(World& w) : world(w) {
        app = startApp(QStringLiteral(BRENLOW_BIN_DIR "/tessel"));
        auto signingIn = app->accountNotifier().login(kDemoEmail, kDemoPassword);
        EXPECT_TRUE(finish(signingIn, 30s));
        EXPECT_TRUE(signingIn.done() && signingIn.result().has_value())
            << (signingIn.done() && !signingIn.result() ? signingIn.result().error().message.toStdString()
                                                        : "");
        EXPECT_TRUE(app->sessions().readSessionToken().has_value());
    }
    ~ComposedApp() { shutDown(app); }
    void connect() { connectApp(*app); }
    void disconnect() {
        auto down = app->connection().disconnect();
        ASSERT_TRUE(finish(down, 30s));
        EXPECT_EQ(app->connection().state().status, ConnectionStatus::disconnected);
    }
};

void expectBothProxiesWork() {
    std::string detail;
    EXPECT_TRUE(fetchThroughHttpProxy(&detail)) << detail;
    EXPECT_TRUE(fetchThroughSocks(&detail)) << detail;
}

TEST(AppEndToEnd, ConnectsAsAChildSwitchesNodeRouteAndEngineFailsOverAndLeavesNothing) {
    if (!insideTestNamespace()) return runInFreshNamespace();
    World world;
    const std::string proxyBefore = world.proxySettingsSnapshot();
    const std::string routesBefore = world.routes();
    const std::string resolverBefore = world.resolver();
    std::optional<qint64> pid;
    {
        ComposedApp c(world);
        ASSERT_NO_FATAL_FAILURE(c.connect());
        AppComposition& app = *c.app;
        EXPECT_FALSE(app.core().serviceMode()) << "no service is installed: tessel runs as the app's child";
        pid = app.core().pid();
        ASSERT_TRUE(pid.has_value());
        // Connected means proxied: the system proxy points at tessel.
        const std::string proxyOn = world.proxySettingsSnapshot();
        EXPECT_NE(proxyOn.find("ProxyEnable=1\n"), std::string::npos) << proxyOn;
        EXPECT_NE(proxyOn.find("ProxyServer=127.0.0.1:7890\n"), std::string::npos) << proxyOn;
        expectBothProxiesWork();

        // A node picked by hand while a client fetches every 20 ms: no request fails.
        ASSERT_TRUE(settledAwayFrom(app, QString(), 30s));
        spinFor(3s);  // past the hold of the connect and the first latency check
        const QString first = selectedTag(app);
        const QString target = first == kNodes[0].first ? kNodes[1].first : kNodes[0].first;
        {
            SteadyClient client;
            auto picking = app.nodeList().pickNode(target);
            ASSERT_TRUE(settledAwayFrom(app, first, 30s))
                << "still on " << selectedTag(app).toStdString() << "\n"
                << appLogTail();
            EXPECT_EQ(selectedTag(app), target);
            spinFor(1s);
            EXPECT_GT(client.requests(), 10);
            EXPECT_EQ(client.failures(), 0) << client.lastFailure();
        }
        expectBothProxiesWork();

        // The routing mode changes on the running tessel, without a reconnect.
        const qint64 epoch = app.connection().connectEpoch();
        auto routing = app.routingMode().setRoutingMode(foundation::RoutingMode::rule);
        ASSERT_TRUE(finish(routing, 20s));
        EXPECT_EQ(app.routingMode().mode(), foundation::RoutingMode::rule);
        EXPECT_FALSE(app.routingMode().state().error.has_value())
            << app.routingMode().state().error->toStdString();
        EXPECT_EQ(app.connection().connectEpoch(), epoch) << "switched in place";
        EXPECT_TRUE(connected(app));
        expectBothProxiesWork();

        // Back to automatic choice, then the node in use goes away: the app moves to another one.
        auto automatic = app.nodeList().pickNode(connection::kAutoSelectTag);
        ASSERT_TRUE(spinUntil(
            [&] { return app.nodeList().state().autoMode && !app.nodeList().switchInFlight(); }, 30s));
        spinFor(2s);
        const QString lost = selectedTag(app);
        world.stopNode(world.portOf(lost));
        {
            // Traffic that meets the dead node: its dials time out. The clients give up on a request
            // after a second, so the pooled streams that hang on the node are used up soon.
            std::vector<std::unique_ptr<SteadyClient>> crowd;
            for (int i = 0; i < 8; ++i)
                crowd.push_back(std::make_unique<SteadyClient>(1s));
            ASSERT_TRUE(settledAwayFrom(app, lost, 150s)) << "still on " << lost.toStdString() << "\n"
                                                          << appLogTail();
        }
        // The node stays gone: a later start must not pick it because its port still took connections.
        world.killNode(world.portOf(lost));
        EXPECT_TRUE(connected(app));
        std::string detail;
        EXPECT_TRUE(spinUntil([&] { return fetchThroughHttpProxy(&detail); }, 20s)) << detail;
        EXPECT_TRUE(fetchThroughSocks(&detail)) << detail;
        EXPECT_EQ(app.core().pid(), pid) << "a node switch keeps the same tessel";

        // A child never starts TUN on a switch: the engine change restarts it, and it really runs TUN.
        auto tun = app.engineMode().setEngineMode(foundation::EngineMode::tun);
        ASSERT_TRUE(finish(tun, 90s));
        ASSERT_TRUE(spinUntil([&] { return !app.engineMode().switching() && connected(app); }, 60s))
            << app.connection().state().error.value_or("").toStdString() << "\n"
            << appLogTail();
        EXPECT_FALSE(app.core().serviceMode());
        EXPECT_EQ(app.core().engineMode().value_or(""), QStringLiteral("tun"));
        EXPECT_NE(app.core().pid(), pid) << "restarted, not switched in place";
        // The adapter's routes follow the start by a moment.
        EXPECT_TRUE(spinUntil([&] { return world.routes() != routesBefore; }, 15s))
            << "the restarted tessel set no TUN routes";
        EXPECT_NE(world.proxySettingsSnapshot().find("ProxyEnable=0\n"), std::string::npos)
            << "TUN carries the traffic: the system proxy is off";
        const auto tunPid = app.core().pid();
        const qint64 backAt = foundation::systemClock().monotonicMs();
        auto back = app.engineMode().setEngineMode(foundation::EngineMode::systemProxy);
        ASSERT_TRUE(finish(back, 90s));
        ASSERT_TRUE(spinUntil([&] { return !app.engineMode().switching() && connected(app); }, 60s));
        EXPECT_EQ(app.core().engineMode().value_or(""), QStringLiteral("proxy"));
        EXPECT_TRUE(spinUntil([&] { return world.routes() == routesBefore; }, 15s)) << world.routes();
        EXPECT_TRUE(spinUntil([&] { return fetchThroughHttpProxy(&detail); }, 20s)) << detail;
        pid = app.core().pid();
        ASSERT_TRUE(pid.has_value());
        EXPECT_NE(pid, tunPid);

        // The node in use is killed once the check after the restart is over: every dial is refused,
        // which counts against it as dials that time out do, and the app moves on to a node that
        // still runs.
        // The check starts as the connect's delayed URL test is logged, and the list settles after it.
        ASSERT_TRUE(spinUntil([&] { return loggedSince(app, "post_connect_urltest", backAt); }, 30s))
            << "no check after the restart\n"
            << appLogTail();
        ASSERT_TRUE(settledAwayFrom(app, QString(), 30s));
        const QString killed = selectedTag(app);
        world.killNode(world.portOf(killed));
        {
            SteadyClient a, b, e, f;
            ASSERT_TRUE(settledAwayFrom(app, killed, 150s)) << "still on " << killed.toStdString() << "\n"
                                                            << appLogTail();
        }
        EXPECT_TRUE(connected(app));
        EXPECT_TRUE(spinUntil([&] { return fetchThroughHttpProxy(&detail); }, 20s)) << detail;
        EXPECT_EQ(app.core().pid(), pid) << "a node switch keeps the same tessel";

        ASSERT_NO_FATAL_FAILURE(c.disconnect());
        EXPECT_FALSE(app.core().hasProcess());
        EXPECT_NE(::kill(static_cast<pid_t>(*pid), 0), 0) << "tessel still runs after the disconnect";
        EXPECT_FALSE(QFile::exists(app.settings().launch.configPath())) << "node credentials left on disk";
        EXPECT_EQ(world.proxySettingsSnapshot(), proxyBefore);

        // tessel dies while connected: its exit gives the user's proxy back too.
        ASSERT_NO_FATAL_FAILURE(c.connect());
        EXPECT_NE(world.proxySettingsSnapshot(), proxyBefore);
        pid = app.core().pid();
        ASSERT_TRUE(pid.has_value());
        ::kill(static_cast<pid_t>(*pid), SIGKILL);
        EXPECT_TRUE(spinUntil([&] { return app.connection().state().status == ConnectionStatus::error; }, 15s));
        EXPECT_TRUE(spinUntil([&] { return world.proxySettingsSnapshot() == proxyBefore; }, 15s))
            << world.proxySettingsSnapshot() << "\n---\n"
            << proxyBefore;
    }
    // And quitting after all of it changes nothing more.
    EXPECT_EQ(world.proxySettingsSnapshot(), proxyBefore);
    EXPECT_EQ(world.routes(), routesBefore);
    EXPECT_EQ(world.resolver(), resolverBefore);
}

// tessel installed as the service: the app hands it the configuration instead of starting a
// child, moves it to TUN and back, and leaves routes, resolver and proxy settings as they were.
TEST(AppEndToEnd, ConnectsThroughTheInstalledServiceIncludingTun) {
    if (!insideTestNamespace()) return runInFreshNamespace();
    World world;
    const auto installed = world.serviceAction("--install-service");
    ASSERT_EQ(installed.status.code, 0) << installed.err;
    const std::string token = [&] {
        std::ifstream in(world.path("programdata/Brenlow/api-token"));
        std::string t;
        in >> t;
        return t;
    }();
    const auto serviceAnswers = [&token] {
        return testing_support::run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "2", "-H",
                                     "Authorization: Bearer " + token, "http://127.0.0.1:53490/status"})
                   .out == "200";
    };
    bool up = false;
    for (int i = 0; i < 150 && !(up = serviceAnswers()); ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(up) << "the service does not answer";

    const std::string proxyBefore = world.proxySettingsSnapshot();
    const std::string routesBefore = world.routes();
    const std::string resolverBefore = world.resolver();
    {
        ComposedApp c(world);
        ASSERT_NO_FATAL_FAILURE(c.connect());
        AppComposition& app = *c.app;
        EXPECT_TRUE(app.core().serviceMode());
        EXPECT_FALSE(app.core().hasProcess()) << "no child next to the service";
        EXPECT_FALSE(QFile::exists(app.settings().launch.configPath()))
            << "the service path writes no config.json";
        const std::string proxyOn = world.proxySettingsSnapshot();
        EXPECT_NE(proxyOn.find("ProxyServer=127.0.0.1:7890\n"), std::string::npos) << proxyOn;
        expectBothProxiesWork();

        // TUN through the service: the switch happens in place and the adapter carries routes.
        auto tun = app.engineMode().setEngineMode(foundation::EngineMode::tun);
        ASSERT_TRUE(finish(tun, 60s));
        ASSERT_TRUE(spinUntil([&] { return !app.engineMode().switching(); }, 30s));
        EXPECT_TRUE(connected(app)) << app.connection().state().error.value_or("").toStdString();
        EXPECT_EQ(app.engineMode().mode(), foundation::EngineMode::tun);
        EXPECT_EQ(app.core().engineMode().value_or(""), QStringLiteral("tun"));
        EXPECT_TRUE(spinUntil([&] { return world.routes() != routesBefore; }, 15s)) << "TUN set no routes";
        EXPECT_NE(world.proxySettingsSnapshot().find("ProxyEnable=0\n"), std::string::npos)
            << "TUN carries the traffic: the system proxy is off";
        expectBothProxiesWork();

        auto back = app.engineMode().setEngineMode(foundation::EngineMode::systemProxy);
        ASSERT_TRUE(finish(back, 60s));
        ASSERT_TRUE(spinUntil([&] { return !app.engineMode().switching(); }, 30s));
        EXPECT_TRUE(connected(app));
        EXPECT_EQ(app.core().engineMode().value_or(""), QStringLiteral("proxy"));
        EXPECT_TRUE(spinUntil([&] { return world.routes() == routesBefore; }, 15s)) << world.routes();
        expectBothProxiesWork();

        ASSERT_NO_FATAL_FAILURE(c.disconnect());
        EXPECT_EQ(world.proxySettingsSnapshot(), proxyBefore);
    }
    EXPECT_EQ(world.routes(), routesBefore);
    EXPECT_EQ(world.resolver(), resolverBefore);
    EXPECT_EQ(world.proxySettingsSnapshot(), proxyBefore);
    const auto removed = world.serviceAction("--uninstall-service");
    EXPECT_EQ(removed.status.code, 0) << removed.err;
}

}  // namespace
}  // namespace brenlow::app::e2e
