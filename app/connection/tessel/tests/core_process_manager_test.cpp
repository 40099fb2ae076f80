/*
 * Runs the core launcher against a scripted tessel and checks starts, stops, crashes, quitting and
 * the way through the installed service. A test writes the script the process follows, starts it
 * through the manager and then looks at the recorded proxy steps, commands, events, log lines and
 * API base. The processes are real, so tests turn the event loop until something happens, while
 * the launcher's own clock can be fast-forwarded to use up its limits. The last tests cover how a
 * node is described in logs and how the service is queried, started and recovered.
 */
#include "connection/tessel/core_process_manager.hpp"

#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "launcher_fixture.hpp"
#include "testing/qt_gtest.hpp"
#include "support/process.hpp"

namespace brenlow::connection {
namespace {

using corekit::finish;
using corekit::LauncherFixture;
using corekit::processAlive;

// Builds the manager at once, so a test can afterwards change just what is read at start time,
// such as the script, the runner's answers or the driver file.
struct ChildLauncher : LauncherFixture {
    ChildLauncher() : LauncherFixture(QStringLiteral(BRENLOW_FAKE_TESSEL)) { build(); }
};

TEST(CoreLauncher, ChildStartsWithItsOwnTokenAndAPrivateConfigurationThatIsGoneAfterwards) {
    ChildLauncher f;
    f.runner.answers["powershell"] = [](const auto&) {
        return corekit::ScriptedRunner::exit(0, "192.168.1.1\r\n 192.168.1.1 \nfe80::1\n");
    };
    // The configuration is recorded before the api step, because the launcher removes the file
    // once the API line has come. The proxy step opens the port the launcher waits for before it
    // enables the system proxy.
    f.script(QStringLiteral("record-config %1\napi\nproxy %2\nserve\n")
                 .arg(f.dir.filePath("seen-config"))
                 .arg(f.settings.httpProxyPort));
    ASSERT_TRUE(f.start("proxy").has_value());

    // The child saw a file only its user may read, with the system's DNS added once.
    const QByteArray seen = f.read("seen-config");
    // The record begins with the file's mode; "600 " is four characters long, hence the mid(4)
    // before the JSON is parsed.
    ASSERT_TRUE(seen.startsWith("600 ")) << seen.toStdString();
    const auto config = boost::json::parse(seen.mid(4).toStdString()).as_object();
    EXPECT_EQ(boost::json::serialize(config.at("system_dns_fallback")), R"(["192.168.1.1:53"])");
    EXPECT_FALSE(QFile::exists(f.settings.configPath()));

    ASSERT_TRUE(f.base.base().has_value());
    EXPECT_TRUE(f.base.base()->startsWith("http://127.0.0.1:"));
    EXPECT_EQ(f.base.token().size(), 64);
    // A proxy start first clears the proxy a previous run may have left.
    EXPECT_EQ(f.proxy.ops, (QStringList{"disable", "enable"}));
    auto stats = f.api->getStats();
    ASSERT_TRUE(finish(stats));
    EXPECT_TRUE(stats.result().has_value()) << "the child accepts the token it was given";

    // Kept from before the stop, so that the process itself can be looked up afterwards and not
    // just the manager's view of it.
    const qint64 pid = *f.manager->pid();
    f.stop();
    EXPECT_EQ(f.proxy.ops, (QStringList{"disable", "enable", "disable"}));
    EXPECT_FALSE(processAlive(pid));
    EXPECT_FALSE(f.manager->running());
    EXPECT_FALSE(f.base.base().has_value());
    EXPECT_EQ(f.exits, 0);
    EXPECT_TRUE(f.log.has("info Core core stopped"));
    // No kill command was needed: the child ended on the stop request.
    EXPECT_EQ(f.runner.count("taskkill"), 0);
}

TEST(CoreLauncher, AChildThatDiesBeforeItsApiLineFailsTheStartWithItsLastError) {
    ChildLauncher f;
    f.script("out INFO starting\nerr 2024/01/01 00:00:00 ERROR first problem\n"
             "err 2024/01/01 00:00:01 runtime panic: boom\nexit 2\n");
    const auto r = f.start("proxy");
    ASSERT_FALSE(r.has_value());
    // The panic takes the place of the ERROR line before it, and its time is cut off. Between
    // plain ERROR lines the first one stays, as the test of the unexpected exit shows with "ERROR
    // first".
    EXPECT_EQ(r.error().text, "Connection failed to start, please retry: runtime panic: boom");
    EXPECT_FALSE(QFile::exists(f.settings.configPath()));
    EXPECT_TRUE(f.log.has("error Core core exited abnormally (code: 2, last=runtime panic: boom)")) << f.log.lines().join("\n");
    // Cleared before the start and again when the child's exit is handled.
    EXPECT_EQ(f.proxy.ops, (QStringList{"disable", "disable"}));
}

// The child holds at its gate until the test opens it, so it is as slow as a test needs; the
// launcher's limits then run out on its fast-forwarded clock once nothing else can end its wait.
TEST(CoreLauncher, AStartSlowerThanTheApiWaitKeepsItsConfigurationUntilTheChildReadsIt) {
    ChildLauncher f;
    // No proxy listener: the launcher's port wait runs out too.
    f.script(QStringLiteral("wait-file %1\nrecord-config %2\napi\nserve\n").arg(f.gate(), f.dir.filePath("seen-config")));
    auto starting = f.manager->startCore({QStringLiteral(R"({"type":"anytls","server":"h","server_port":9443})"),
                                             foundation::EngineMode::systemProxy});
    // Time is forwarded only once the process exists. The child then stands at its gate, so no API
    // line can come before the launcher's wait for it has run out.
    ASSERT_TRUE(f.spinUntil([&] { return f.log.has("process started (PID: "); }));
    f.clock.forward(true);
    ASSERT_TRUE(finish(starting));
    f.clock.forward(false);
    ASSERT_TRUE(starting.result().has_value()) << f.log.lines().join("\n").toStdString();
    EXPECT_TRUE(f.log.has("warn Core API port was not captured, but the process is still running"));
    EXPECT_TRUE(QFile::exists(f.settings.configPath())) << "kept for the child that has not read it yet";
    f.openGate();
    // The script records the configuration before it gives the API line, so a filled record
    // together with a removed file shows that the child read it first.
    ASSERT_TRUE(f.spinUntil([&] { return !f.read("seen-config").isEmpty() && !QFile::exists(f.settings.configPath()); }));
    EXPECT_TRUE(f.read("seen-config").startsWith("600 {")) << "the child found its configuration";
    EXPECT_FALSE(QFile::exists(f.settings.configPath())) << "gone once the API line came";
    f.stop();
}

TEST(CoreLauncher, AChildThatEndsWhileThePortIsAwaitedFailsTheStart) {
    ChildLauncher f;
    f.script(QStringLiteral("wait-file %1\nerr 2024/01/01 00:00:00 ERROR late failure\nexit 1\n").arg(f.gate()));
    auto starting = f.manager->startCore({QStringLiteral(R"({"type":"anytls","server":"h","server_port":9443})"),
                                             foundation::EngineMode::systemProxy});
    ASSERT_TRUE(f.spinUntil([&] { return f.log.has("process started (PID: "); }));
    // The API wait runs out at once; the port wait after it takes real time, and the child ends in it.
    f.clock.forwardWhile([&f] { return !f.log.has("API port was not captured"); });
    ASSERT_TRUE(f.spinUntil([&] { return f.log.has("API port was not captured"); }));
    // The start is still open because it waits for the proxy port, which no step of this script
    // opens.
    ASSERT_FALSE(starting.done());
    f.openGate();
    // The manager must have noticed the exit before time is forwarded again. Otherwise the port
    // wait could run out first, and a start whose port wait runs out with a running child
    // succeeds.
    ASSERT_TRUE(f.spinUntil([&] { return !f.manager->running(); }));
    f.clock.forward(true);
    ASSERT_TRUE(finish(starting));
    f.clock.forward(false);
    const auto& r = starting.result();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "Connection failed to start, please retry: ERROR late failure");
    EXPECT_FALSE(f.log.has("core running"));
    EXPECT_FALSE(QFile::exists(f.settings.configPath()));
}

TEST(CoreLauncher, AnApiLineElsewhereIsRefusedAndTheStartGoesOnWithoutABase) {
    ChildLauncher f;
    f.script("api-line 10.1.2.3:9090\nserve\n");
    auto starting = f.manager->startCore({QStringLiteral(R"({"type":"anytls","server":"h","server_port":9443})"),
                                             foundation::EngineMode::systemProxy});
    // Once the line is refused nothing but the limits of the API and proxy port waits can end them.
    ASSERT_TRUE(f.spinUntil([&] { return f.log.has("Tessel API line refused"); })) << f.log.lines().join("\n");
    f.clock.forward(true);
    ASSERT_TRUE(finish(starting));
    f.clock.forward(false);
    ASSERT_TRUE(starting.result().has_value());
    // Neither the refused line nor the closed proxy port is an error of the start: it succeeds
    // with warnings, but has no base and leaves the system proxy alone.
    EXPECT_TRUE(f.log.has("warn Core API port was not captured, but the process is still running"));
    EXPECT_TRUE(f.log.has("is not ready, skipping system proxy setup"));
    EXPECT_FALSE(f.base.base().has_value());
    // Even a refused API line ends the life of the configuration file. With no line at all, as in
    // the test of the slow start, the file stays.
    EXPECT_FALSE(QFile::exists(f.settings.configPath()));
    EXPECT_EQ(f.proxy.ops, QStringList{"disable"});
    f.stop();
    // The stop clears the proxy although this run did not enable it.
    EXPECT_EQ(f.proxy.ops, (QStringList{"disable", "disable"}));
}

TEST(CoreLauncher, AChildThatIgnoresTheStopIsKilledAfterTheLimit) {
    ChildLauncher f;
    f.script("ignore-term\napi\nserve\n");
    // Opening the file for writing creates it, and an empty file at the driver's path is enough
    // for the check a TUN start makes.
    QFile(f.settings.tunDriver).open(QIODevice::WriteOnly);
    ASSERT_TRUE(f.start("tun").has_value());
    const qint64 pid = *f.manager->pid();
    // The system's kill command is answered but does nothing; the launcher still ends the child.
    f.stop();
    ASSERT_EQ(f.runner.count("taskkill"), 1);
    const auto& kill = f.runner.calls.back();
    // The command names the pid and not the program, so another running tessel is not hit.
    EXPECT_EQ(kill.args, (std::vector<std::string>{"/F", "/PID", std::to_string(pid)}));
    EXPECT_FALSE(processAlive(pid));
    EXPECT_EQ(f.exits, 0);
    EXPECT_FALSE(f.manager->running());
}

TEST(CoreLauncher, QuittingKillsAChildThatDoesNotStopWithinTheLimit) {
    ChildLauncher f;
    QFile(f.settings.tunDriver).open(QIODevice::WriteOnly);
    f.script("ignore-term\napi\nserve\n");
    ASSERT_TRUE(f.start("tun").has_value());
    const qint64 pid = *f.manager->pid();
    auto quitting = f.manager->stopForExit(500);
    ASSERT_TRUE(finish(quitting, 3000));
    // The process may still be there for a moment when the task completes, so up to 50 turns of 20
    // ms, about one second, are allowed for it to go.
    for (int i = 0; i < 50 && processAlive(pid); ++i)
        corekit::spinFor(20);
    EXPECT_FALSE(processAlive(pid));
    EXPECT_EQ(f.exits, 0) << "an asked-for end is no unexpected exit";
}

TEST(CoreLauncher, TunStartsCheckTheDriverAndTheRightsFirst) {
    ChildLauncher f;
    f.script("record-config " + f.dir.filePath("seen-config") + "\napi\nserve\n");
    auto noDriver = f.start("tun");
    ASSERT_FALSE(noDriver.has_value());
    EXPECT_EQ(noDriver.error().text, "TUN driver missing (wintun.dll). Please reinstall or switch to System Proxy mode");

    QFile(f.settings.tunDriver).open(QIODevice::WriteOnly);
    // A failing net command is taken as a user without administrator rights. The driver is in
    // place by now, so this start gets past the first check and fails at the second.
    f.runner.answers["net"] = [](const auto&) { return corekit::ScriptedRunner::exit(2); };
    auto notElevated = f.start("tun");
    ASSERT_FALSE(notElevated.has_value());
    EXPECT_TRUE(notElevated.error().is(ConnError::Kind::elevationRequired));
    EXPECT_EQ(notElevated.error().text, "Administrator permission required, please authorize and retry");

    // A configuration of nothing but spaces counts as empty and is reported as having no nodes.
    auto empty = f.start("proxy", "  ");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().text, "No nodes available");
    EXPECT_FALSE(f.manager->hasProcess());
    // The first step of the script would write this record, so its absence shows that none of the
    // three starts got as far as running a child.
    EXPECT_TRUE(f.read("seen-config").isEmpty()) << "no child ran";
    EXPECT_FALSE(QFile::exists(f.settings.configPath()));
}

TEST(CoreLauncher, AMissingCoreIsReportedWithItsDiagnostics) {
    LauncherFixture f(QStringLiteral("/nonexistent/tessel"));
    f.build();
    const auto r = f.start("proxy");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ConnError::Kind::missingCore));
    EXPECT_EQ(r.error().text, "INSTALL_INTEGRITY_MISSING_CORE: Core component missing, please reinstall");
    // A core that is not there is logged with size -1 and an empty time. The exit code 1060 of the
    // query means that no such service exists, hence serviceInstalled=false.
    EXPECT_TRUE(f.log.has("Windows install integrity failed: reason=missing_core_binary installDir=/nonexistent "
                          "corePath=/nonexistent/tessel coreExists=false coreSize=-1 coreMtime= serviceInstalled=false "
                          "serviceQuery=\"exit=1060 output=[SC] EnumQueryServicesStatus:OpenService FAILED 1060\""));
    EXPECT_FALSE(QFile::exists(f.settings.configPath()));
}

TEST(CoreLauncher, AnUnexpectedExitClearsTheRunAndTellsTheController) {
    ChildLauncher f;
    QFile(f.settings.tunDriver).open(QIODevice::WriteOnly);
    // The pause lets the start finish before the child ends. An exit during the start would make
    // the start fail and not be an unexpected exit of a running core.
    f.script("api\nerr ERROR first\nerr ERROR second\nsleep 300\nexit 3\n");
    ASSERT_TRUE(f.start("tun").has_value());
    corekit::spinFor(0);
    QElapsedTimer t;
    t.start();
    // The limit of ten seconds makes the test fail, and not hang, when the exit is never reported.
    while (f.exits == 0 && t.elapsed() < 10'000)
        corekit::spinFor(20);
    EXPECT_EQ(f.exits, 1);
    EXPECT_FALSE(f.manager->running());
    EXPECT_FALSE(f.base.base().has_value());
    EXPECT_TRUE(f.log.has("error Core core exited abnormally (code: 3, last=ERROR first)"));
    EXPECT_EQ(f.proxy.ops, (QStringList{"disable", "off", "disable"}))
        << "a TUN run has the system proxy off, and its end gives the user's back";
}

// A TUN child that ends by itself (a crash, a kill) could not undo its routes, firewall rule and
// resolver setting: the app has them undone before the controller hears of the exit. A proxy run
// changes none of them.
TEST(CoreLauncher, AnEndedTunChildHasItsLeftoversUndoneBeforeTheExitIsReported) {
    struct Case {
        const char* engine;
        QStringList events;
    };
    for (const Case& c : {Case{"tun", {"undo after exit", "undone", "exit reported"}},
                          Case{"proxy", {"exit reported"}}}) {
        ChildLauncher f;
        QFile(f.settings.tunDriver).open(QIODevice::WriteOnly);
        // The undo takes 300 ms, so an exit reported without waiting for it would land between
        // "undo after exit" and "undone" and break the expected order.
        f.leftovers.undoMs = 300;
        // The proxy run needs its port open: without it the start would still be waiting for the
        // port when the child ends after 500 ms, and would fail. The TUN run uses the same script.
        f.script(QStringLiteral("api\nproxy %1\nsleep 500\nexit 9\n").arg(f.settings.httpProxyPort));
        ASSERT_TRUE(f.start(c.engine).has_value()) << c.engine;
        QElapsedTimer t;
        t.start();
        while (f.exits == 0 && t.elapsed() < 10'000)
            corekit::spinFor(20);
        EXPECT_EQ(f.events, c.events) << c.engine;
        EXPECT_FALSE(f.manager->running()) << c.engine;
    }
}

// A stop that had to end a TUN child counts as done once its leftovers are undone, so the next
// start never meets them; an asked-for end is still no unexpected exit.
TEST(CoreLauncher, AStoppedTunChildIsUndoneBeforeTheStopCompletes) {
    ChildLauncher f;
    QFile(f.settings.tunDriver).open(QIODevice::WriteOnly);
    f.leftovers.undoMs = 300;
    f.script("api\nserve\n");
    ASSERT_TRUE(f.start("tun").has_value());
    f.stop();
    // Checked right after the stop with no further wait, so "undone" is in the list only if the
    // stop itself waited for the 300 ms of the undo.
    EXPECT_EQ(f.events, (QStringList{"undo after exit", "undone"}));
    EXPECT_EQ(f.exits, 0);
}

TEST(CoreLauncher, StartsAndStopsRunInTheOrderTheyWereAsked) {
    ChildLauncher f;
    f.script(QStringLiteral("api\nproxy %1\nserve\n").arg(f.settings.httpProxyPort));
    ASSERT_TRUE(f.start("proxy").has_value());
    const qint64 firstPid = *f.manager->pid();
    // The stop's proxy cleanup waits behind other proxy work; the next start is asked meanwhile.
    f.proxy.disableDelaysMs = {1500};
    // Neither task is awaited yet. Both requests are in before the first can finish, so it is the
    // manager that has to keep them in order.
    auto stop = f.manager->stopCore();
    auto next = f.manager->startCore({R"({"type":"anytls"})", foundation::EngineMode::systemProxy});
    ASSERT_TRUE(finish(next, 30'000));
    ASSERT_TRUE(finish(stop, 10'000));
    ASSERT_TRUE(next.result().has_value());
    // The late stop did not tear the new session down.
    corekit::spinFor(300);
    EXPECT_TRUE(f.manager->running());
    ASSERT_TRUE(f.manager->pid().has_value());
    // A new pid shows that the old child was ended and a second one started, not that the first
    // was kept on.
    EXPECT_NE(*f.manager->pid(), firstPid);
    EXPECT_TRUE(processAlive(*f.manager->pid()));
    EXPECT_FALSE(processAlive(firstPid));
    EXPECT_TRUE(f.base.base().has_value());
    f.stop();
}

// The installed service, played by the stand-in on the service port.
struct ServiceLauncher : LauncherFixture {
    testing_support::Process serviceProcess;
    qint64 servicePid = 0;
    QTcpServer httpProxy;

    // The core path leads nowhere, so a start that succeeds with this fixture must have gone
    // through the service and not through a child. The manager is not built here: a test can still
    // change the settings and trust answers, and then calls build itself.
    explicit ServiceLauncher(const QString& extraScript = {}) : LauncherFixture(QStringLiteral("/nonexistent/tessel")) {
        QFile token(settings.serviceTokenPath);
        token.open(QIODevice::WriteOnly);
        // The file ends with a newline while the process gets the bare token, so the launcher has
        // to trim what it reads for the two to match.
        token.write("service-token\n");
        token.close();
        const QString scriptPath = dir.filePath("service-script.txt");
        QFile s(scriptPath);
        s.open(QIODevice::WriteOnly);
        // The extra steps come before listen, so a scripted reply to the switch is in place when
        // the port opens.
        s.write((extraScript + QStringLiteral("listen %1\nserve\n").arg(settings.servicePort)).toUtf8());
        s.close();
        testing_support::Process::Options o;
        o.env["FAKE_TESSEL_SCRIPT"] = scriptPath.toStdString();
        o.env["BRENLOW_API_TOKEN"] = "service-token";
        o.env["FAKE_TESSEL_LOG"] = dir.filePath("service-requests").toStdString();
        serviceProcess = testing_support::Process::spawn({BRENLOW_FAKE_TESSEL}, o);
        servicePid = serviceProcess.pid();
        // Keeps the HTTP proxy port open in place of the service's own proxy, so that a proxy
        // start finds it ready.
        httpProxy.listen(QHostAddress::LocalHost, settings.httpProxyPort);
        // These callbacks name the spawned process as the owner of the port and as the service's
        // process, so the trust checks pass unless a test puts in another answer. They hold this,
        // so the fixture must stay where it was built.
        trust.listenerOwner = [this](quint16) { return ServiceTrust::Owner{servicePid, 4242}; };
        trust.serverSideOwner = [this](const ConnectionEnds&, bool withProcess) {
            return ServiceTrust::Owner{withProcess ? std::optional<qint64>(servicePid) : std::nullopt, 4242};
        };
        trust.serviceProcessId = [this] { return std::optional<qint64>(servicePid); };
        trust.serviceUid = 0;
        // The port answers once the stand-in listens.
        for (int i = 0; i < 100 && !portOpen(); ++i)
            corekit::spinFor(20);
    }
    // Each try blocks for at most 100 ms, and its connection closes when the socket goes at the
    // return.
    bool portOpen() const {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, settings.servicePort);
        return s.waitForConnected(100);
    }
};

TEST(CoreLauncher, TheServiceGetsTheConfigurationOverItsApiAndNoFile) {
    ServiceLauncher f;
    f.build();
    ASSERT_TRUE(f.start("proxy").has_value());
    EXPECT_TRUE(f.manager->serviceMode());
    EXPECT_EQ(f.base.base(), f.settings.serviceBase());
    EXPECT_EQ(f.base.token(), "service-token");
    EXPECT_FALSE(QFile::exists(f.settings.configPath()));
    // A child's start records a disable first; the way through the service goes straight to its
    // own step, enable here and off in the TUN test below.
    EXPECT_EQ(f.proxy.ops, QStringList{"enable"}) << "connected in proxy mode means proxied on this path too";
    f.stop();
    EXPECT_FALSE(f.manager->serviceMode());
    EXPECT_FALSE(f.base.base().has_value());
    // The requests the process recorded show that the configuration went out with POST /switch and
    // that the run was ended with POST /stop.
    const QByteArray requests = f.read("service-requests");
    EXPECT_TRUE(requests.contains("POST /switch HTTP/1.1"));
    EXPECT_TRUE(requests.contains("POST /stop HTTP/1.1"));
    EXPECT_EQ(f.runner.count("taskkill"), 0);
}

TEST(CoreLauncher, ATunRunThroughTheServiceHasTheSystemProxyOffUntilItsStop) {
    ServiceLauncher f;
    QFile(f.settings.tunDriver).open(QIODevice::WriteOnly);
    f.build();
    ASSERT_TRUE(f.start("tun").has_value());
    EXPECT_EQ(f.proxy.ops, QStringList{"off"});
    f.stop();
    EXPECT_EQ(f.proxy.ops, (QStringList{"off", "disable"})) << "the stop gives the user's proxy back";
}

TEST(CoreLauncher, TheServicePortMustBeTheServicesAndTakeItsToken) {
    struct Case {
        const char* name;
        std::function<void(ServiceLauncher&)> arrange;
        const char* error;
    };
    const Case cases[] = {
        {"another program holds the port",
         [](ServiceLauncher& f) {
             f.trust.listenerOwner = [](quint16) { return ServiceTrust::Owner{1, 4242}; };
         },
         "is held by another program (pid 1)"},
        {"the token is not the service's",
         [](ServiceLauncher& f) {
             QFile t(f.settings.serviceTokenPath);
             t.open(QIODevice::WriteOnly | QIODevice::Truncate);
             t.write("stolen");
         },
         "service refused the API token (HTTP 401)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceLauncher f;
        // Runs while the service already listens but before the manager is built, so each case
        // changes one thing in a setup that would otherwise pass.
        c.arrange(f);
        f.build();
        const auto r = f.start("proxy");
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().text.contains(c.error)) << r.error().text;
        // The switch request carries the node's configuration, so the 401 of the second case has
        // to come from a different request made before it.
        EXPECT_FALSE(f.read("service-requests").contains("/switch")) << "no credentials went out";
        EXPECT_FALSE(f.manager->running());
    }

    // Here the port and the token pass, but the reply to the switch holds an error. Its text
    // becomes part of the start's failure, and the system proxy is left as it was.
    ServiceLauncher refusing(QStringLiteral("switch {\"error\":\"bad config: no server\"}\n"));
    refusing.build();
    const auto r = refusing.start("proxy");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "service rejected config: bad config: no server");
    EXPECT_TRUE(refusing.proxy.ops.isEmpty());
}

}  // namespace
}  // namespace brenlow::connection

namespace brenlow::connection {
namespace {

// The port may come as server_port or port, as a number or as text. An id of 0 is left out while 7
// gives "node=7", and text that is not a JSON object gives "unknown".
TEST(CoreLauncher, DescribeNodeForLogs) {
    EXPECT_EQ(describeNode(R"({"type":"anytls","server":"h","server_port":9443,"node_id":0})"), "anytls h:9443");
    EXPECT_EQ(describeNode(R"({"type":"ovra_v2","server":"h","port":"443","auth_id":7})"), "ovra_v2 h:443 node=7");
    EXPECT_EQ(describeNode(R"({"server":"h"})"), "h");
    EXPECT_EQ(describeNode("not json"), "unknown");
    EXPECT_EQ(describeNode("[1]"), "unknown");
}

TEST(CoreServiceClient, ServiceQueriesAndStartsThroughSc) {
    struct Case {
        const char* name;
        int queryExit;
        const char* queryOut;
        int startExit;
        const char* startOut;
        bool installed;
        const char* warning;  // expected warning, or nullptr for none
    };
    // Of these query results, 1060 alone means not installed; exit code 1 with a stopped service
    // still counts as installed. For the start, 1056 says that the service already runs and gives
    // no warning, while 5, access denied, does.
    const Case cases[] = {
        {"not installed", 1060, "[SC] OpenService FAILED 1060", 0, "", false, nullptr},
        {"installed, stopped", 1, "SERVICE_NAME: BrenlowCore\n STATE : 1 STOPPED", 0, "", true, nullptr},
        {"already running", 0, "", 1056, "[SC] StartService FAILED 1056", true, nullptr},
        {"start refused", 0, "", 5, "[SC] StartService FAILED 5: Access is denied.", true,
         "Starting BrenlowCore service returned 5: [SC] StartService FAILED 5: Access is denied."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LauncherFixture f(QStringLiteral("/nonexistent/tessel"));
        // A call of sc whose first word is not "query" gets the start answer, so one script serves
        // both the check and the start.
        f.runner.answers["sc"] = [&c](const std::vector<std::string>& args) {
            return args.at(0) == "query" ? corekit::ScriptedRunner::exit(c.queryExit, c.queryOut)
                                         : corekit::ScriptedRunner::exit(c.startExit, c.startOut);
        };
        f.build();
        auto installed = f.service->isCoreServiceInstalled();
        ASSERT_TRUE(finish(installed));
        EXPECT_EQ(installed.result(), c.installed);
        auto start = f.service->startCoreService();
        ASSERT_TRUE(finish(start));
        // Counts the warnings of both calls, so an unwanted one from the query would fail the case
        // too.
        EXPECT_EQ(f.log.count("warn Core"), c.warning ? 1 : 0);
        if (c.warning) {
            EXPECT_TRUE(f.log.has(c.warning));
        }
    }

    // An installed service whose port stays closed: its log is read and the start goes on as a child.
    LauncherFixture f(QStringLiteral("/nonexistent/tessel"));
    // Every sc call succeeds here, so it is the service port, which nothing opens, that makes the
    // recovery fail.
    f.runner.answers["sc"] = [](const std::vector<std::string>&) { return corekit::ScriptedRunner::exit(0); };
    QFile serviceLog(f.settings.serviceLogPath);
    serviceLog.open(QIODevice::WriteOnly);
    // The text ERR ABNORMAL is what makes the log scan pick this line and copy it into the app log
    // as an error.
    serviceLog.write("1700000000 pid=9 ERR ABNORMAL SERVICE HTTP_BIND_FAIL\n");
    serviceLog.close();
    f.build();
    auto recovered = f.service->recoverService();
    ASSERT_TRUE(finish(recovered));
    EXPECT_FALSE(recovered.result());
    EXPECT_TRUE(f.log.has("warn Core BrenlowCore service port is not ready, trying service recovery"));
    EXPECT_TRUE(f.log.has("error Core Windows service disconnected abnormally: 1700000000 pid=9 ERR ABNORMAL"));
    EXPECT_TRUE(f.log.has("warn Core BrenlowCore service recovery timed out, falling back to subprocess mode"));
}

}  // namespace
}  // namespace brenlow::connection
