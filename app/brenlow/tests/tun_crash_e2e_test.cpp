// TUN mode ended by a crash, end to end, on a machine as a user has it: a physical link with a
// default route, the user's own resolv.conf (search and options lines) and firewall table, and a
// resolver behind the link. Whoever dies while connected in TUN (tessel as the app's child, tessel
// in the service, or the app itself), the routes, rules, addresses, ruleset and resolv.conf are
// soon byte for byte as before and names resolve, without a click.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brenlow/app_composition.hpp"
#include "e2e_world.hpp"
#include "support/byte_stream.hpp"
#include "support/netns.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::app::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using foundation::ConnectionStatus;
using testing_support::NetNs;

constexpr const char* kGatewayIp = "198.51.100.1";
constexpr const char* kName = "resolve.test";
constexpr const char* kNameAddress = "198.51.100.77";
// The user's own resolver file and firewall table.
constexpr const char* kUserResolvConf =
    "# the user's own resolver settings\nsearch corp.test lan.test\noptions ndots:2 timeout:1 attempts:2\n"
    "nameserver 198.51.100.1\n";
constexpr const char* kUserRuleset =
    "table inet userfw {\n  chain input {\n    type filter hook input priority 0; policy accept;\n"
    "    tcp dport 2222 accept\n  }\n}\n";
constexpr const char* kHelperRole = "BRENLOW_TUN_CRASH_HELPER";
constexpr const char* kHelperLine = "TUN-CONNECTED ";

// A gateway namespace with the resolver, and the machine: its link to the gateway, the default
// route, the user's resolv.conf and firewall table. The test then runs again inside the machine.
void runOnAUsersMachine() {
    if (!NetNs::available()) GTEST_SKIP() << "needs root and network namespaces";
    NetNs gateway = NetNs::create("tcgw");
    NetNs machine = NetNs::create("tcpc");
    gateway.link(machine, "up0", std::string(kGatewayIp) + "/24", "eth0", "198.51.100.2/24");
    machine.must({"ip", "route", "add", "default", "via", kGatewayIp});
    const fs::path etc = fs::path("/etc/netns") / machine.name();
    fs::create_directories(etc);
    std::ofstream(etc / "resolv.conf") << kUserResolvConf;
    const fs::path rules = etc / "userfw.nft";
    std::ofstream(rules) << kUserRuleset;
    machine.must({"nft", "-f", rules.string()});
    fs::remove(rules);

    auto dnsmasq = gateway.spawn({"/usr/sbin/dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts",
                                  "--bind-interfaces", std::string("--listen-address=") + kGatewayIp,
                                  "--pid-file=" + (etc / "dnsmasq.pid").string(),
                                  std::string("--address=/") + kName + "/" + kNameAddress});
    // The link settles first (carrier, then its IPv6 link address), so what is taken as before is final.
    const bool settled = testing_support::eventually(
        [&] {
            const auto link = machine.run({"ip", "addr", "show", "dev", "eth0"}).out;
            return link.find("state UP") != std::string::npos &&
                   link.find("inet6 fe80") != std::string::npos &&
                   link.find("tentative") == std::string::npos;
        },
        15s);
    EXPECT_TRUE(settled) << machine.run({"ip", "addr"}).out;
    const bool answering = settled && testing_support::eventually(
                                          [&] {
                                              return gateway
                                                         .run({"dig", "+short", "+time=1", "+tries=1",
                                                               std::string("@") + kGatewayIp, kName})
                                                         .out == std::string(kNameAddress) + "\n";
                                          },
                                          15s);
    EXPECT_TRUE(answering) << dnsmasq.err();
    if (answering)
        runThisTestInside(machine, {.inside = "inside the machine", .left = "processes left on the machine"});
    dnsmasq.kill();
    std::error_code ignored;
    fs::remove_all(etc, ignored);
}

std::string run(const std::vector<std::string>& argv) {
    const auto r = testing_support::run(argv);
    return "$ " + argv[0] + " " + argv.back() + "\n" + r.out + r.err;
}

// Everything of the machine that a TUN run changes.
std::string machineState() {
    return run({"ip", "route", "show", "table", "all"}) + run({"ip", "-6", "route", "show", "table", "all"}) +
           run({"ip", "rule"}) + run({"ip", "-6", "rule"}) + run({"ip", "addr"}) +
           run({"nft", "list", "ruleset"}) + "$ /etc/resolv.conf\n" + fileText("/etc/resolv.conf");
}

// The machine's state `before` and now, for a failure message.
std::string beforeAndNow(const std::string& before) {
    return "before:\n" + before + "\nnow:\n" + machineState();
}

// A name of the resolver behind the link, through resolv.conf as every program asks.
bool resolves() {
    const auto r = testing_support::run({"getent", "ahostsv4", kName}, 15s);
    return r.status.exited && r.status.code == 0 && r.out.find(kNameAddress) != std::string::npos;
}

bool tunInPlace() {
    const auto routes = testing_support::run({"ip", "route"}).out;
    return routes.find("0.0.0.0/1 dev Ovra") != std::string::npos &&
           testing_support::run({"nft", "list", "ruleset"}).out.find("table inet brenlow") !=
               std::string::npos &&
           fileText("/etc/resolv.conf").find("172.19.0.2") != std::string::npos;
}

bool alive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

// The app as the program composes it, started; `signIn` signs in with the demo account.
struct RunningApp {
    std::unique_ptr<AppComposition> app;

    RunningApp() : app(startApp(QStringLiteral(BRENLOW_BIN_DIR "/tessel"))) {}
    ~RunningApp() { shutDown(app); }
    void signIn() {
        auto signingIn = app->accountNotifier().login(kDemoEmail, kDemoPassword);
        ASSERT_TRUE(finish(signingIn, 30s));
        ASSERT_TRUE(signingIn.result().has_value()) << signingIn.result().error().message.toStdString();
    }
    // Connects in TUN mode, chosen before the connect as a user does in the settings.
    void connectInTun() {
        auto choosing = app->engineMode().setEngineMode(foundation::EngineMode::tun);
        ASSERT_TRUE(finish(choosing, 10s));
        auto connecting = app->connection().connect(false);
        ASSERT_TRUE(finish(connecting, 90s));
        ASSERT_EQ(app->connection().state().status, ConnectionStatus::connected)
            << app->connection().state().error.value_or("").toStdString() << "\n"
            << appLogTail();
        EXPECT_EQ(app->core().engineMode().value_or(""), QStringLiteral("tun"));
        ASSERT_TRUE(testing_support::eventually(tunInPlace, 20s)) << "TUN is not in place:\n"
                                                                  << machineState();
    }
    void signInAndConnectInTun() {
        ASSERT_NO_FATAL_FAILURE(signIn());
        ASSERT_NO_FATAL_FAILURE(connectInTun());
    }
};

// The machine's own settings decide how the resolver is set, as on a user's machine.
void asOnAUsersMachine() {
    qunsetenv("BRENLOW_RESOLVER");
}

// The tessel of the installed service in this namespace, found by its command line.
std::optional<pid_t> serviceTesselPid() {
    struct stat own {};
    if (::stat("/proc/self/ns/net", &own) != 0) return std::nullopt;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat ns {};
        if (::stat((entry.path() / "ns" / "net").c_str(), &ns) != 0 || ns.st_ino != own.st_ino) continue;
        std::string cmdline = fileText(entry.path() / "cmdline");
        for (auto& c : cmdline)
            if (c == '\0') c = ' ';
        if (cmdline.starts_with(std::string(BRENLOW_BIN_DIR) + "/tessel ") &&
            cmdline.find("--service") != std::string::npos)
            return static_cast<pid_t>(std::stoi(name));
    }
    return std::nullopt;
}

TEST(TunCrashEndToEnd, TesselKilledAsTheAppsChildLeavesTheMachineAsItWas) {
    if (!insideTestNamespace()) return runOnAUsersMachine();
    World world;
    asOnAUsersMachine();
    const std::string before = machineState();
    ASSERT_TRUE(resolves()) << before;

    RunningApp a;
    ASSERT_NO_FATAL_FAILURE(a.signInAndConnectInTun());
    AppComposition& app = *a.app;
    ASSERT_FALSE(app.core().serviceMode());
    const auto pid = app.core().pid();
    ASSERT_TRUE(pid.has_value());

    const qint64 killedAt = foundation::systemClock().monotonicMs();
    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
    EXPECT_TRUE(spinUntil([&] { return machineState() == before; }, 5s)) << beforeAndNow(before) << "\n"
                                                                         << appLogTail();
    EXPECT_TRUE(resolves());
    EXPECT_TRUE(loggedSince(app, "Core ended during a TUN run, cleaning up its TUN changes", killedAt));
    EXPECT_TRUE(spinUntil([&] { return app.connection().state().status == ConnectionStatus::error; }, 5s))
        << "the user is told";
}

TEST(TunCrashEndToEnd, TesselKilledInTheServiceLeavesTheMachineAsItWas) {
    if (!insideTestNamespace()) return runOnAUsersMachine();
    World world;
    asOnAUsersMachine();
    const auto installed = world.serviceAction("--install-service");
    ASSERT_EQ(installed.status.code, 0) << installed.err;
    struct Uninstall {
        std::function<void()> f;
        ~Uninstall() { f(); }
    } uninstall{[&] {
        const auto removed = world.serviceAction("--uninstall-service");
        EXPECT_EQ(removed.status.code, 0) << removed.err;
    }};
    ASSERT_TRUE(testing_support::eventually([] { return serviceTesselPid().has_value(); }, 15s))
        << "the service's tessel does not run";
    const std::string before = machineState();
    ASSERT_TRUE(resolves()) << before;

    RunningApp a;
    ASSERT_NO_FATAL_FAILURE(a.signInAndConnectInTun());
    AppComposition& app = *a.app;
    ASSERT_TRUE(app.core().serviceMode());
    const auto pid = serviceTesselPid();
    ASSERT_TRUE(pid.has_value());

    // The service's supervisor starts it again, and that start undoes what the killed run left.
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    EXPECT_TRUE(spinUntil([&] { return machineState() == before; }, 10s)) << beforeAndNow(before);
    EXPECT_TRUE(resolves());
    const auto again = serviceTesselPid();
    EXPECT_TRUE(again.has_value() && *again != *pid) << "the service runs again";

    auto down = app.connection().disconnect();
    EXPECT_TRUE(finish(down, 30s));
    EXPECT_TRUE(spinUntil([&] { return machineState() == before; }, 10s)) << machineState();
}

// Run by the next test as a process of its own, to be killed while connected in TUN.
TEST(TunCrashEndToEnd, HelperConnectsInTunAndWaitsToBeKilled) {
    if (!qEnvironmentVariableIsSet(kHelperRole)) GTEST_SKIP() << "a part of AnAppKilledInTun...";
    RunningApp a;
    ASSERT_NO_FATAL_FAILURE(a.signInAndConnectInTun());
    const auto pid = a.app->core().pid();
    ASSERT_TRUE(pid.has_value());
    std::printf("%s%lld\n", kHelperLine, static_cast<long long>(*pid));
    std::fflush(stdout);
    spinFor(300s);
    ADD_FAILURE() << "not killed";
}

TEST(TunCrashEndToEnd, AnAppKilledInTunIsCleanedUpAtItsNextStart) {
    if (!insideTestNamespace()) return runOnAUsersMachine();
    World world;
    asOnAUsersMachine();
    const std::string before = machineState();
    ASSERT_TRUE(resolves()) << before;

    testing_support::Process::Options opts;
    opts.env[kHelperRole] = "1";
    opts.capture_stderr = false;
    auto helper = testing_support::Process::spawn(
        {fs::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=TunCrashEndToEnd.HelperConnectsInTunAndWaitsToBeKilled"},
        opts);
    const auto line = helper.read_line_starting(kHelperLine, 150s);
    ASSERT_TRUE(line.has_value()) << helper.out();
    const auto tessel = static_cast<pid_t>(std::stoll(line->substr(std::string(kHelperLine).size())));
    ASSERT_TRUE(tunInPlace());

    // The app dies; its tessel ends with it, without a word.
    helper.kill();
    ASSERT_TRUE(testing_support::eventually([&] { return !alive(tessel); }, 10s));
    // The adapter and its routes went with it; the rest of the run stays behind.
    ASSERT_NE(machineState(), before) << "nothing was left to clean up";

    const qint64 startedAt = foundation::systemClock().monotonicMs();
    RunningApp next;
    EXPECT_TRUE(
        spinUntil([&] { return machineState() == before; },
                  std::chrono::milliseconds(5000 - (foundation::systemClock().monotonicMs() - startedAt))))
        << beforeAndNow(before) << "\n"
        << appLogTail();
    EXPECT_TRUE(resolves());
    EXPECT_TRUE(
        loggedSince(*next.app, "Detected TUN changes left by an earlier run, cleaning up", startedAt));
    EXPECT_EQ(next.app->connection().state().status, ConnectionStatus::disconnected)
        << "no click, no connect";
}

}  // namespace
}  // namespace brenlow::app::e2e
