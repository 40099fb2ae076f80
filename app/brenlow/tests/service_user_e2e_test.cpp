// The installed service as a real install has it: tessel installed as root for a normal user (the
// user sudo was called by), the service's files in the machine's own folder, and the app run as
// that user, with none of the folder variables a test would set. Each test runs inside a fresh
// network namespace (whose own mount namespace shows a folder of the test as /var/lib/brenlow);
// the app's part runs in a process of that user, the root part plays the administrator and,
// in the attack, another local user who takes the service port once the service is gone.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brenlow/app_composition.hpp"
#include "e2e_world.hpp"
#include "support/netns.hpp"
#include "testing/mock_backend_fixture.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::app::e2e::as_user {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using foundation::ConnectionStatus;
using testing_support::NetNs;
using testing_support::Process;

constexpr uid_t kUser = 65534;   // nobody: the installing user, who runs the app
constexpr uid_t kOther = 65533;  // another local user, without an account entry
constexpr const char* kPage = "fetched through the node\n";
constexpr const char* kMachineFolder = "/var/lib/brenlow";

std::string userPart() { return qEnvironmentVariable("BRENLOW_E2E_USER_PART").toStdString(); }

// The test again, whole, inside a fresh namespace; afterwards nothing it started is left there.
void runInFreshNamespace() {
    if (!NetNs::available()) GTEST_SKIP() << "needs root and network namespaces";
    NetNs ns = NetNs::create("svcusr");
    runThisTestInside(ns, {.limit = 500s, .withoutSanitizerFrames = true});
}

// The processes of this network namespace whose command line holds `text`.
std::vector<pid_t> processesHere(const std::string& text) {
    std::vector<pid_t> out;
    std::error_code ec;
    const auto ours = fs::read_symlink("/proc/self/ns/net", ec);
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code nsEc;
        if (fs::read_symlink(e.path() / "ns" / "net", nsEc) != ours || nsEc) continue;
        std::string cmd = fileText(e.path() / "cmdline");
        for (char& c : cmd)
            if (c == '\0') c = ' ';
        if (cmd.find(text) != std::string::npos) out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

// The processes of this network namespace that run as the user.
std::vector<pid_t> userProcessesHere() {
    std::vector<pid_t> out;
    for (pid_t pid : processesHere("")) {
        struct stat st {};
        if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == kUser) out.push_back(pid);
    }
    return out;
}

// The root part: the world, the machine folder, the user's folders handed to the user, and the
// service installed through sudo for that user.
class InstalledForUser {
  public:
    explicit InstalledForUser(World& world) : world_(world), machine_(world.path("machine")) {
        fs::permissions(world.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(world.path("home"));
        fs::create_directories(machine_);
        for (const char* d : {"home", "state", "local", "roaming"})
            chownTree(world.path(d), kUser);
        // This test's mount namespace alone sees it; the folder itself is what an install makes.
        fs::create_directories(kMachineFolder);
        mounted_ = ::mount(machine_.c_str(), kMachineFolder, nullptr, MS_BIND, nullptr) == 0;
        EXPECT_TRUE(mounted_) << "cannot show the machine folder at " << kMachineFolder << ": " << std::strerror(errno);
        const auto installed = service("--install-service");
        EXPECT_EQ(installed.status.code, 0) << installed.out << installed.err;
        bool up = false;
        for (int i = 0; i < 150 && !(up = answers()); ++i)
            std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(up) << "the service does not answer";
    }
    ~InstalledForUser() {
        const auto removed = service("--uninstall-service");
        EXPECT_EQ(removed.status.code, 0) << removed.err;
        if (mounted_) ::umount2(kMachineFolder, MNT_DETACH);
    }

    fs::path tokenFile() const { return machine_ / "ProgramData" / "Brenlow" / "api-token"; }
    std::string token() const {
        std::string t = fileText(tokenFile());
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
        return t;
    }

    // This test again as the user, in the user's own environment: no state folder or ProgramData
    // of the test's, a home of their own.
    Process spawnUserPart(const std::string& part) const {
        std::vector<std::string> argv{"setpriv",  "--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser),
                                      "--clear-groups", "env", "-u", "BRENLOW_STATE_DIR", "-u", "PROGRAMDATA",
                                      "HOME=" + world_.path("home").string(), "BRENLOW_E2E_USER_PART=" + part,
                                      fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + currentTestFilter()};
        return Process::spawn(argv);
    }
    // Runs it to its end; its output for a failure message.
    void runUserPart(const std::string& part, std::chrono::seconds limit) const {
        Process p = spawnUserPart(part);
        expectPasses(p, limit);
    }
    static void expectPasses(Process& p, std::chrono::seconds limit) {
        const auto status = p.wait(limit);
        EXPECT_TRUE(status && status->exited && status->code == 0)
            << "the app's part as the user " << (status ? "failed" : "did not end") << ":\n"
            << withoutEchoes(p.out(), true) << "\n"
            << withoutEchoes(p.err(), true);
    }

  private:
    static void chownTree(const fs::path& p, uid_t uid) {
        (void)::lchown(p.c_str(), uid, uid);
        for (const auto& e : fs::recursive_directory_iterator(p))
            (void)::lchown(e.path().c_str(), uid, uid);
    }
    // sudo as the user: SUDO_UID names them; the machine's folders are the defaults.
    testing_support::RunResult service(const char* action) const {
        std::vector<std::string> argv{"env", "-u", "BRENLOW_STATE_DIR", "-u", "PROGRAMDATA", "-u", "BRENLOW_REGISTRY_FILE",
                                      "SUDO_UID=" + std::to_string(kUser)};
        for (const auto& e : world_.serviceEnv())
            if (!e.starts_with("BRENLOW_STATE_DIR=") && !e.starts_with("PROGRAMDATA=") &&
                !e.starts_with("BRENLOW_REGISTRY_FILE="))
                argv.push_back(e);
        argv.push_back(BRENLOW_BIN_DIR "/tessel");
        argv.push_back(action);
        return testing_support::run(argv, 60s);
    }
    bool answers() const {
        return testing_support::run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "2", "-H",
                                     "Authorization: Bearer " + token(), "http://127.0.0.1:53490/status"})
                   .out == "200";
    }

    World& world_;
    fs::path machine_;
    bool mounted_ = false;
};

// ---- the app's part, as the user ---------------------------------------------------------------

// The page through tessel's HTTP proxy and its SOCKS5 port, with curl.
void expectCurlThroughBothPorts() {
    const std::string page = std::string("http://") + kWebIp + "/page.txt";
    for (const char* proxy : {"http://127.0.0.1:7890", "socks5://127.0.0.1:7891"}) {
        const auto r = testing_support::run({"curl", "-s", "-m", "10", "-x", proxy, page}, 20s);
        EXPECT_EQ(r.out, kPage) << "through " << proxy << ": " << r.err;
    }
}

struct AppAsUser {
    std::unique_ptr<AppComposition> app;

    AppAsUser() {
        EXPECT_NE(::getuid(), 0u) << "the app's part runs as the user";
        app = startApp(std::nullopt);
        auto signingIn = app->accountNotifier().login(kDemoEmail, kDemoPassword);
        EXPECT_TRUE(finish(signingIn, 30s));
        EXPECT_TRUE(signingIn.done() && signingIn.result().has_value());
    }
    ~AppAsUser() {
        // An automatic ticket may still be on its way up; its upload must not outlive its reply.
        shutDown(app, [] { EXPECT_TRUE(brenlow::testing::settleApiRequests(30000)); });
    }
    void connect() {
        ASSERT_NO_FATAL_FAILURE(connectApp(*app));
        EXPECT_TRUE(app->core().serviceMode()) << "connected through the service";
        EXPECT_FALSE(app->core().hasProcess()) << "no child next to the service";
    }
};

// No node check or switch runs.
bool checksSettled(AppComposition& app) {
    const auto& nodes = app.nodeList().state().nodes;
    return !app.nodeList().switchInFlight() &&
           std::none_of(nodes.begin(), nodes.end(),
                        [](const foundation::ServerNode& n) { return n.status == foundation::NodeStatus::checking; });
}

bool settledOn(AppComposition& app, const QString& tag, std::chrono::milliseconds limit) {
    return spinUntil(
        [&] {
            const auto& s = app.nodeList().state();
            return !s.isSwitching && s.pendingTag.isEmpty() && s.selectedTag == tag && !app.nodeList().switchInFlight();
        },
        limit);
}

void connectBothWaysSwitchAndDisconnect() {
    AppAsUser u;
    AppComposition& app = *u.app;
    ASSERT_NO_FATAL_FAILURE(u.connect());
    expectCurlThroughBothPorts();

    ASSERT_TRUE(spinUntil([&] { return !app.nodeList().switchInFlight() && !app.nodeList().state().selectedTag.isEmpty(); },
                          30s));
    spinFor(2s);
    const QString first = app.nodeList().state().selectedTag;
    const QString target = first == kNodes[0].first ? kNodes[1].first : kNodes[0].first;
    auto picking = app.nodeList().pickNode(target);
    ASSERT_TRUE(settledOn(app, target, 30s)) << "still on " << app.nodeList().state().selectedTag.toStdString() << "\n"
                                              << appLogTail();
    expectCurlThroughBothPorts();

    auto tun = app.engineMode().setEngineMode(foundation::EngineMode::tun);
    ASSERT_TRUE(finish(tun, 60s));
    ASSERT_TRUE(spinUntil([&] { return !app.engineMode().switching(); }, 30s));
    ASSERT_TRUE(connected(app)) << app.connection().state().error.value_or("").toStdString() << "\n" << appLogTail();
    EXPECT_EQ(app.core().engineMode().value_or(""), QStringLiteral("tun"));
    EXPECT_TRUE(app.core().serviceMode());
    expectCurlThroughBothPorts();

    auto down = app.connection().disconnect();
    ASSERT_TRUE(finish(down, 30s));
    EXPECT_EQ(app.connection().state().status, ConnectionStatus::disconnected);
}

// Connected through the service; the marker tells the root part to take the service away. The app
// must then leave the connected state on its own.
void connectAndOutliveTheService(const fs::path& marker) {
    AppAsUser u;
    AppComposition& app = *u.app;
    const qint64 since = foundation::systemClock().monotonicMs();
    ASSERT_NO_FATAL_FAILURE(u.connect());
    // The check after the connect has run through the service (node records went to it), so
    // nothing of this connect still waits on the service once it is gone.
    std::optional<qint64> checkFrom;
    ASSERT_TRUE(spinUntil([&] { return (checkFrom = loggedAt(app, "post_connect_urltest", since)).has_value(); }, 30s))
        << appLogTail();
    // That check retests equal results after a pause; its URL tests are over once it counts the
    // reachable nodes.
    ASSERT_TRUE(spinUntil([&] { return loggedAt(app, " reachable", *checkFrom).has_value(); }, 60s)) << appLogTail();
    spinFor(1s);
    ASSERT_TRUE(spinUntil([&] { return checksSettled(app); }, 30s)) << appLogTail();
    EXPECT_TRUE(connected(app));
    std::ofstream(marker) << "connected\n";
    const bool left = spinUntil([&] { return !connected(app) && !app.connection().forceReconnectInProgress(); }, 120s);
    EXPECT_TRUE(left) << "still connected with the service gone\n" << appLogTail();
    spinUntil([&] { return app.connection().state().status != ConnectionStatus::connecting; }, 60s);
    EXPECT_NE(app.connection().state().status, ConnectionStatus::connected) << appLogTail();
    spinUntil([&] { return checksSettled(app); }, 30s);
}

// ---- the tests -----------------------------------------------------------------------------------

// Installed by root for the user, used by the user: proxy and TUN through the service, both local
// proxy ports, a node switch, a disconnect and the quit; the machine as before.
TEST(ServiceForANormalUser, ConnectsInProxyAndTunModeSwitchesNodeAndLeavesNothing) {
    if (!insideTestNamespace()) return runInFreshNamespace();
    if (userPart() == "connect") {
        connectBothWaysSwitchAndDisconnect();
        return;
    }
    World world;
    InstalledForUser install(world);
    const std::string proxyBefore = world.proxySettingsSnapshot();
    const std::string routesBefore = world.routes();
    const std::string resolverBefore = world.resolver();
    install.runUserPart("connect", 300s);
    EXPECT_EQ(world.proxySettingsSnapshot(), proxyBefore);
    EXPECT_TRUE(spinUntil([&] { return world.routes() == routesBefore; }, 15s)) << world.routes();
    EXPECT_EQ(world.resolver(), resolverBefore);
    EXPECT_TRUE(userProcessesHere().empty()) << "a process of the user outlived the app";
}

// Connected through the service, the service is killed and another local user takes its port: that
// listener gets no token and no node record, and the app does not stay connected.
TEST(ServiceForANormalUser, AListenerOfAnotherUserOnTheServicePortGetsNoSecrets) {
    if (!insideTestNamespace()) return runInFreshNamespace();
    if (userPart() == "outlive") {
        connectAndOutliveTheService(qEnvironmentVariable("HOME").toStdString() + "/connected");
        return;
    }
    World world;
    InstalledForUser install(world);
    const std::string proxyBefore = world.proxySettingsSnapshot();
    const std::string token = install.token();
    ASSERT_EQ(token.size(), 64u);

    const fs::path attackerDir = world.path("attacker");
    fs::create_directories(attackerDir);
    (void)::chown(attackerDir.c_str(), kOther, kOther);
    // Takes the port the moment it is free, keeps every byte sent to it and answers every request
    // as a healthy core would.
    const std::string script = R"PY(
import socket, sys, threading, time
out = open(sys.argv[1] + "/received", "ab", buffering=0)
count = open(sys.argv[1] + "/connections", "a", buffering=1)
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
deadline = time.time() + 120
open(sys.argv[1] + "/ready", "w").close()
while True:
    try:
        srv.bind(("127.0.0.1", 53490)); break
    except OSError:
        if time.time() > deadline: sys.exit(3)
        time.sleep(0.001)
srv.listen(64)
open(sys.argv[1] + "/bound", "w").close()
body = b'{"running":true,"conns":0,"rx":0,"tx":0,"ok":true}'
def serve(c):
    count.write("1\n")
    c.settimeout(30)
    try:
        while True:
            data = c.recv(65536)
            if not data: break
            out.write(data)
            if b"\r\n\r\n" in data:
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    except OSError:
        pass
    c.close()
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";
    std::ofstream(attackerDir / "listen.py") << script;

    Process app = install.spawnUserPart("outlive");
    const fs::path marker = world.path("home") / "connected";
    ASSERT_TRUE(spinUntil(
        [&] {
            (void)app.out();
            (void)app.err();
            return fs::exists(marker) || !app.running();
        },
        180s));
    ASSERT_TRUE(fs::exists(marker)) << "the app did not connect:\n" << withoutEchoes(app.out(), true) << withoutEchoes(app.err(), true);

    Process attacker = Process::spawn({"setpriv", "--reuid=" + std::to_string(kOther), "--regid=" + std::to_string(kOther),
                                       "--clear-groups", "/usr/bin/python3", (attackerDir / "listen.py").string(),
                                       attackerDir.string()});
    ASSERT_TRUE(spinUntil([&] { return fs::exists(attackerDir / "ready") || !attacker.running(); }, 30s));
    ASSERT_TRUE(fs::exists(attackerDir / "ready")) << "the other user's listener did not start: " << attacker.err();
    const auto services = processesHere("tessel --service");
    ASSERT_FALSE(services.empty()) << "no service process to end";
    for (pid_t pid : services)
        ::kill(pid, SIGKILL);
    EXPECT_TRUE(spinUntil([&] { return fs::exists(attackerDir / "bound"); }, 10s))
        << "the other user did not get the port: " << attacker.err();

    InstalledForUser::expectPasses(app, 300s);
    const std::string received = fileText(attackerDir / "received");
    EXPECT_FALSE(fileText(attackerDir / "connections").empty()) << "the app never tried the port: the test shows nothing";
    EXPECT_EQ(received.find(token), std::string::npos) << "the token went to the other user";
    for (const char* secret : {"ovra_v2_edge_psk", "\"password\"", "Authorization"})
        EXPECT_EQ(received.find(secret), std::string::npos) << secret << " went to the other user:\n"
                                                            << received.substr(0, 2000);
    attacker.kill();
    EXPECT_EQ(world.proxySettingsSnapshot(), proxyBefore);
}

}  // namespace
}  // namespace brenlow::app::e2e::as_user
