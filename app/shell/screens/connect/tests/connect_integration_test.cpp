// The CONNECT tab against the real tessel: a fresh network namespace with only loopback, one
// ovra2 test node listening twice (two nodes of the subscription), a web page behind them, and
// the app's connection controller starting tessel as its child. The switch connects, a page
// comes through 127.0.0.1:7890 while the status block says connected, a tap on the other node
// moves tessel there, and the switch stops it again with nothing left running.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "connect_fixture.hpp"
#include "connection/ports/mode_links.hpp"
#include "connection/tessel/control_api.hpp"
#include "real_launcher.hpp"
#include "screenshot.hpp"
#include "shell/screens/connect/connect_tab.hpp"
#include "shell/screens/connect/node_list_panel.hpp"
#include "shell/screens/connect/status_block.hpp"
#include "shell/screens/connect/vpn_switch.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "test_host.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::shell::screens::connect {
namespace {

using namespace std::chrono_literals;
using connection::ConnResult;
using foundation::ConnectionStatus;
using foundation::Task;
using testing_support::NetNs;
namespace fs = std::filesystem;
namespace json = boost::json;

// Goes both to the node's command line and into each entry of nodeList(), so the two ends agree by
// sharing this constant. The password "pw" has no constant: it is typed in both places and must be
// kept equal by hand.
constexpr const char* kPsk = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// One node process listens on both ports, so the port alone tells the two nodes apart when
// tessel's status is read back.
constexpr int kFirstPort = 19201, kSecondPort = 19202;
// On the namespace's loopback, but not an address tessel sends direct: pages come through a node.
constexpr const char* kWebIp = "192.0.2.80";

// tessel as the app's child, through the core process manager.
class ManagerCore final : public connection::CoreControl, public connection::EngineSwitchPort {
  public:
    // Keeps a reference only, so the launcher must outlive this object; the test declares the
    // launcher first for that order.
    explicit ManagerCore(testkit::RealLauncher& m) : m_(m) {}
    // Only the config and the engine of the request reach the launcher; both are moved out, so the
    // request is spent afterwards.
    Task<ConnResult<void>> startCore(connection::CoreStartRequest request) override {
        return m_.start(std::move(request.config), std::move(request.engine));
    }
    // The coroutine lambda captures nothing and gets the launcher as a parameter. Parameters are
    // copied into the coroutine frame, while captures would die with the temporary lambda at the
    // end of this return statement, before a suspended stop resumes. What stop() yields is not
    // passed on: once it has been awaited the caller gets a plain success.
    Task<ConnResult<void>> stopCore() override {
        return [](testkit::RealLauncher* m) -> Task<ConnResult<void>> {
            auto stopping = m->stop();
            co_await stopping;
            co_return ConnResult<void>{};
        }(&m_);
    }
    void setOnExit(std::function<void()> onExit) override { m_.setOnExit(std::move(onExit)); }
    QString appDataDir() override { return m_.workFolder(); }
    // A fixed answer, as are the other queries below: it does not follow the child's life. The
    // test checks the real process through the launcher's pid instead.
    bool coreRunning() const override { return true; }
    bool hasApiBase() const override { return true; }
    bool serviceMode() const override { return false; }
    // The mode is always the system proxy, and the setter below drops what it is given, so no
    // engine switch can be observed through this port.
    std::optional<foundation::EngineMode> runningEngineMode() const override {
        return foundation::EngineMode::systemProxy;
    }
    void setRunningEngineMode(std::optional<foundation::EngineMode>) override {}
    bool isElevated() const override { return true; }
    bool tunDriverPresent() const override { return false; }
    Task<ConnResult<void>> postServiceSwitch(boost::json::object) override {
        return Task<ConnResult<void>>::ready({});
    }
    Task<bool> waitLocalPort(int, int) override { return Task<bool>::ready(true); }
    // Reports success without touching any proxy setting. Traffic still goes through tessel
    // because curl is told the proxy address explicitly.
    Task<ConnResult<void>> enableSystemProxySerialized() override {
        return Task<ConnResult<void>>::ready({});
    }
    Task<ConnResult<void>> disableSystemProxySerialized() override {
        return Task<ConnResult<void>>::ready({});
    }

  private:
    testkit::RealLauncher& m_;
};

// Splits one port over two objects: starting and stopping the polling goes to the poller, while
// the reconnect callback and the failure watch belong to the API client. Both are held by
// reference and must outlive it.
class PollerStats final : public connection::StatsControl {
  public:
    PollerStats(connection::StatsPoller& poller, connection::CoreApiClient& api)
        : poller_(poller), api_(api) {}
    void startStatsPolling() override { poller_.startStatsPolling(); }
    void stopStatsPolling(bool reset) override { poller_.stopStatsPolling(reset); }
    void setOnReconnect(std::function<void()> f) override { api_.reset(std::move(f)); }
    void suppressStatsFailureWatch() override { api_.suppressStatsFailureWatch(); }
    void settleStatsFailureWatch() override { api_.settleStatsFailureWatch(); }

  private:
    connection::StatsPoller& poller_;
    connection::CoreApiClient& api_;
};

// The connection controller and the mode controllers it reads, which are built after it.
struct Wired {
    // What the three controllers need, gathered so that Wired can build them in one initializer
    // list. All but workDir are references, so the objects behind them must outlive Wired; the
    // folder is a value and is copied into the routing controller's lambda.
    struct Parts {
        foundation::Clock& clock;
        foundation::LogService& log;
        foundation::PreferenceStore& prefs;
        connection::SettingsStore& settings;
        ManagerCore& core;
        connection::StatsControl& stats;
        connection::NodeListPort& nodes;
        connection::AccountPort& account;
        connection::SubscriptionPort& subscription;
        connection::NetworkWatcherPort& network;
        connection::SelectionCaches& caches;
        connection::PreRanker& ranker;
        const connection::CoreConfigBuilder& builder;
        connection::RoutingProfileClient& routingApi;
        platform::CommandRunner& commands;
        QString workDir;
    };
    // The controllers need each other: ctl wants an engine and a routing port, while engine and
    // routing want ctl. The links break the circle by standing in for both when ctl is built. The
    // core is passed twice because ManagerCore serves as core control and as engine switch port.
    explicit Wired(const Parts& p)
        : ctl({p.clock, p.log, p.prefs, p.core, p.core, p.stats, p.nodes, p.account, p.subscription,
               p.network, p.caches, p.ranker, p.builder, links.engine, links.routing, p.commands, [] {}},
              {foundation::AppLanguage{false}, QStringLiteral("1.1.1.15")}),
          engine(p.settings, p.log, ctl),
          routing({p.settings, p.log, ctl, engine, p.routingApi, p.builder, [w = p.workDir] { return w; }}) {
        // Possible only now that both mode controllers exist; from here on what ctl asks of its
        // links reaches them.
        links.point(engine, routing);
    }
    // Members are built in declaration order, whatever the initializer list says, so this order is
    // binding: ctl reads links, engine takes ctl, and routing takes ctl and engine.
    connection::ModeLinks links;
    connection::ConnectionController ctl;
    connection::EngineModeController engine;
    connection::RoutingModeController routing;
};

// Waits while running the Qt event loop, so the controllers' tasks and timers progress on this
// thread. The limit is checked only between passes, so a slow condition can overrun it. The
// condition is asked once more at the end: one that turns true in the last pass still counts, and
// one that succeeds is evaluated at least twice.
bool spinUntil(const std::function<bool()>& done, int limitMs) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// The subscription's answer as JSON text: two entries alike except for name and port. The names
// come back as the selected tags the test compares, and the order decides which row each node gets
// in the list.
QString nodeList() {
    json::array list;
    for (auto [name, port] : {std::pair{"HK 01", kFirstPort}, std::pair{"JP 02", kSecondPort}})
        list.push_back(json::object{{"name", name},
                                    {"type", "ovra_v2"},
                                    {"server", "127.0.0.1"},
                                    {"server_port", port},
                                    {"password", "pw"},
                                    {"ovra_v2_edge_psk", kPsk}});
    return QString::fromStdString(json::serialize(list));
}

TEST(ConnectIntegration, TheSwitchConnectsThroughTesselAndANodePickMovesIt) {
    if (!NetNs::available()) GTEST_SKIP() << "needs root and network namespaces";
    // Signed in before the namespace: the mock backend and the sign-in stay on this side.
    brenlow::testing::BackendState backend;
    testkit::Accounts accounts(backend);
    ASSERT_TRUE(accounts.signIn("ok@mail.example"));
    NetNs ns = NetNs::create("apptab");
    // The launcher starts tessel itself rather than through ns.spawn, so the test has to be inside
    // the namespace before that happens; otherwise tessel and curl would not share a loopback.
    testing_support::Entered inside(ns);

    // The port is repeated in curlThroughProxy, and the two must change together.
    testkit::RealLauncher launcher(QStringLiteral(BRENLOW_BIN_DIR "/tessel"), 7890);
    const fs::path root = launcher.workFolder().toStdString();
    // Set before the controllers are built and tessel is started, and placed in the launcher's
    // work folder so the run's state stays with it.
    qputenv("BRENLOW_STATE_DIR", (root / "state").string().c_str());

    testing_support::Process node =
        ns.spawn({(fs::path(BRENLOW_BIN_DIR) / "ovra2_node").string(), "--edge-psk", kPsk, "--password", "pw",
                  "--listen", "native://127.0.0.1:" + std::to_string(kFirstPort), "--listen",
                  "native://127.0.0.1:" + std::to_string(kSecondPort)});
    // Nothing may dial the node before it announces itself; if the line does not come within 20
    // seconds, the node's error output explains the failure.
    ASSERT_TRUE(node.read_line_starting("READY", 20s)) << node.err();
    // nginx can bind only an address the namespace owns, so this must come before the web server
    // starts.
    ns.must({"ip", "addr", "add", std::string(kWebIp) + "/32", "dev", "lo"});
    fs::create_directories(root / "www");
    std::ofstream(root / "www" / "page.txt") << "fetched through the node\n";
    fs::create_directories(root / "nginx" / "tmp");
    {
        const std::string dir = (root / "nginx").string(), tmp = (root / "nginx" / "tmp").string();
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement, before nginx reads it. With the daemon and the master process off, the
        // spawned process is the server itself and ends with its handle. The pid, log and temp
        // paths all point into the work folder, which keeps nginx away from the system's
        // directories.
        std::ofstream(root / "nginx" / "nginx.conf")
            << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n"
            << "error_log " << dir << "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
            << "  access_log off;\n  client_body_temp_path " << tmp << ";\n  proxy_temp_path " << tmp
            << ";\n  fastcgi_temp_path " << tmp << ";\n  uwsgi_temp_path " << tmp << ";\n  scgi_temp_path "
            << tmp << ";\n  server {\n    listen " << kWebIp << ":80;\n    root " << (root / "www").string()
            << ";\n  }\n}\n";
    }
    testing_support::Process web =
        ns.spawn({"/usr/sbin/nginx", "-p", (root / "nginx").string(), "-c",
                  (root / "nginx" / "nginx.conf").string(), "-e", (root / "nginx" / "error.log").string()});
    const std::string page = "http://" + std::string(kWebIp) + "/page.txt";
    // The exit code alone is not enough: without -f curl also returns 0 for an HTTP error page, so
    // the body must hold part of page.txt's text. curl's own limit of 5 seconds lies below the 10
    // given to the run, so a dead proxy ends as an ordinary curl failure.
    const auto curlThroughProxy = [&] {
        auto r = ns.run({"curl", "-s", "-m", "5", "-x", "http://127.0.0.1:7890", page}, 10s);
        return r.status.code == 0 && r.out.find("through the node") != std::string::npos;
    };
    bool webUp = false;
    for (int i = 0; i < 100 && !webUp; ++i) {
        webUp = ns.run({"curl", "-s", "-m", "2", "-o", "/dev/null", page}, 5s).status.code == 0;
        if (!webUp) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(webUp) << web.err();

    // The app's controllers, as the composition root wires them, over the real launcher.
    foundation::Clock& clock = foundation::systemClock();
    foundation::LogService& log = launcher.log();
    // Preferences are seeded before the settings store and the controllers are built, because the
    // routing mode is asserted right after construction. The version string repeats the one Wired
    // gives the controller.
    backend.prefs.setString(QStringLiteral("routing_mode_v1"), QStringLiteral("global"));
    backend.prefs.setString(QStringLiteral("sub_cache_version"), QStringLiteral("1.1.1.15"));
    connection::SettingsStore settings{backend.prefs};
    connection::LoopbackControlApi api(clock, launcher.base());
    // Handed to the node list controller before the controllers it shows exist; its three pointers
    // are filled in once Wired is built.
    testkit::ControllerView view;
    view.work = launcher.workFolder();
    connection::SelectionCaches caches{backend.prefs, clock};
    const connection::CoreConfigBuilder builder{connection::RuleSetAccess{},
                                                connection::CoreConfigSettings{}};
    connection::CoreSwitchCalls switchCalls{api, clock, log};
    connection::CoreLogTail logTail{api, log};
    connection::UrlTestClient urlClient{api, log, logTail, [] { return Task<bool>::ready(true); },
                                        connection::UrlTestClient::Limits{}};
    connection::UrlTestRunner runner{urlClient, clock, log};
    connection::NodeListController nodes{
        {clock, log, view, caches, builder, switchCalls, runner, urlClient}};
    testkit::NodeListAdapter nodePort{nodes};
    ManagerCore core(launcher);
    // The poller is needed to build Wired, yet asks about the controller inside it. Its lambdas
    // capture this pointer by reference and read it at each call: while it is null they answer
    // "not connected" and epoch 0.
    connection::ConnectionController* ctlPtr = nullptr;
    connection::StatsPoller poller{
        launcher.api(),
        clock,
        log,
        {[&] { return ctlPtr && ctlPtr->state().status == ConnectionStatus::connected; },
         [&] { return ctlPtr ? int(ctlPtr->connectEpoch()) : 0; }, [] {}},
        {[] { return false; }, [&] { return nodes.state(); }, [](const QString&) {}, [](const QString&) {},
         [](const QString&) {}}};
    PollerStats stats(poller, launcher.api());
    testkit::SignedInAccount accountPort;
    testkit::ListSubscription subscription;
    subscription.text = nodeList();
    testkit::QuietNetwork network;
    // Every node gets the same figure, 5, so the ranking favours neither. That is why the test
    // reads which node was chosen instead of expecting one.
    connection::PreRanker ranker{log, [](QString, int) { return Task<qint64>::ready(5); }};
    connection::RoutingProfileClient routingApi{
        log, [](QString, QByteArray, int) {
            return Task<connection::ApiResult>::ready(connection::ApiReply{200, {}});
        }};
    testkit::NoCommands commands;
    // The braces fill Parts by position, so the order here must follow its fields.
    Wired app({clock, log, backend.prefs, settings, core, stats, nodePort, accountPort, subscription, network,
               caches, ranker, builder, routingApi, commands, launcher.workFolder()});
    // Closes the gaps left open above, before the tab is built and the event loop gets to run the
    // controllers.
    ctlPtr = &app.ctl;
    view.controller = &app.ctl;
    view.engine = &app.engine;
    view.routing = &app.routing;
    ASSERT_EQ(app.routing.mode(), foundation::RoutingMode::global);

    // The host gets the backend's clock, while the tab and the controllers use the system clock,
    // so the waits below have to last in real time.
    TestHost host(backend.clock);
    auto* tab = new ConnectTab({.clock = clock,
                                .controller = app.ctl,
                                .nodes = nodes,
                                .routing = app.routing,
                                .stats = poller,
                                .notifier = accounts.notifier,
                                .language = kEn,
                                .goToPlan = {},
                                .showSnack = {}},
                               &host);
    tab->setGeometry(host.rect());
    host.show();
    QTest::qWait(0);

    // Connect with the switch.
    QTest::mouseClick(tab->statusBlock()->vpnSwitch(), Qt::LeftButton);
    // Waits for the end of "connecting" rather than for "connected", so a failed connect is
    // reported at once and not after a minute. It relies on the click having set "connecting"
    // before it returns; a status still at "disconnected" would end the wait immediately.
    ASSERT_TRUE(spinUntil([&] { return app.ctl.state().status != ConnectionStatus::connecting; }, 60'000));
    // Measures from the end of the connect; the wait near the end of the test uses it to get past
    // 8.5 seconds, however long the steps between took.
    QElapsedTimer sinceConnect;
    sinceConnect.start();
    QString appLog;
    for (const auto& e : log.snapshot())
        appLog += e.tag + QLatin1Char(' ') + e.message + QLatin1Char('\n');
    ASSERT_EQ(app.ctl.state().status, ConnectionStatus::connected)
        << app.ctl.state().error.value_or(QString()) << "\n"
        << appLog;
    EXPECT_EQ(tab->statusBlock()->statusText(), QString("Connected"));
    EXPECT_TRUE(tab->statusBlock()->vpnSwitch()->isOn());
    // Kept now so that the very process started here can be looked up after the stop.
    const std::optional<qint64> pid = launcher.pid();
    ASSERT_TRUE(pid.has_value());
    EXPECT_TRUE(curlThroughProxy());
    EXPECT_EQ(tab->statusBlock()->statusText(), QString("Connected"))
        << "still connected while the page came";

    // Asks tessel itself which node it uses, independently of what the controllers believe. The
    // value is serialized as JSON, so a string keeps its quotes and the expected addresses carry
    // them too. The texts for a failure can never equal an address, so a failed request shows up
    // in the comparison.
    const auto statusNode = [&api]() -> std::string {
        auto t = api.get(QStringLiteral("/status"), 3000);
        if (!spinUntil([&] { return t.done(); }, 6000) || !t.result()) return "no status";
        std::error_code ec;
        auto v = json::parse(t.result()->body.toStdString(), ec);
        if (ec || !v.is_object() || !v.as_object().contains("node")) return "no node";
        return json::serialize(v.as_object().at("node"));
    };
    const QString first = nodes.state().selectedTag;
    ASSERT_FALSE(first.isEmpty());
    const bool onFirst = first == QStringLiteral("HK 01");
    const std::string firstAddress =
        "\"127.0.0.1:" + std::to_string(onFirst ? kFirstPort : kSecondPort) + "\"";
    const std::string otherAddress =
        "\"127.0.0.1:" + std::to_string(onFirst ? kSecondPort : kFirstPort) + "\"";
    EXPECT_EQ(statusNode(), firstAddress);

    // A tap on the other node's row, once the connect's hold on node operations is over.
    QTest::qWait(2500);
    NodeListPanel* list = tab->nodeList();
    ASSERT_EQ(list->model().rowCount(), 3);
    // The nodes sit in rows 1 and 2 in subscription order, and row 0 is neither of them. If "HK
    // 01" is in use, the tap goes to row 2.
    const int otherRow = onFirst ? 2 : 1;
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->rowRect(otherRow).center());
    // Checked without running the event loop in between: a tap on a node has to leave the
    // automatic choice at once.
    EXPECT_FALSE(nodes.state().autoMode);
    // Both halves are needed: the switching flag alone could still be clear before the move
    // starts, and the tag alone could change before the move is finished.
    ASSERT_TRUE(
        spinUntil([&] { return !nodes.state().isSwitching && nodes.state().selectedTag != first; }, 30'000))
        << nodes.state().selectedTag;
    EXPECT_EQ(list->model().rows()[std::size_t(otherRow)].accent, models::RowAccent::picked);
    EXPECT_EQ(statusNode(), otherAddress);
    // Retried, unlike the fetch after the connect, since the first tries may fall into the move. A
    // success costs two fetches because spinUntil asks again at the end.
    EXPECT_TRUE(spinUntil(curlThroughProxy, 10'000));
    EXPECT_EQ(app.ctl.state().status, ConnectionStatus::connected);
    testkit::settle(*tab);
    shell::testing::saveScreenshot(host, QStringLiteral("connect/real-tessel-connected-en"));

    // The switch stops tessel.
    QTest::mouseClick(tab->statusBlock()->vpnSwitch(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return app.ctl.state().status == ConnectionStatus::disconnected; }, 20'000));
    EXPECT_FALSE(testkit::processAlive(*pid));
    // Complements the pid check: no other process may be left answering on the proxy port.
    EXPECT_FALSE(curlThroughProxy());
    // The connect's delayed check wakes, sees the connection gone and ends; nothing stays waiting.
    spinUntil([&] { return sinceConnect.elapsed() > 8500; }, 10'000);
    QTest::qWait(100);
    // The tab refers to the controllers, so it goes before dispose(). Deleting it also takes it
    // out of the host, which would otherwise delete its child itself.
    delete tab;
    app.ctl.dispose();
    qunsetenv("BRENLOW_STATE_DIR");
}

}  // namespace
}  // namespace brenlow::shell::screens::connect
