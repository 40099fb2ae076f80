/*
 * Builds the small network that the end-to-end tests run in, starts and stops the app against it,
 * and fetches a known page through tessel's local proxy ports. A test's first run calls
 * runThisTestInside, which starts the same binary again inside a namespace; there the test
 * constructs World, which starts nginx, the nodes and the mock backend and sets the process
 * environment. startApp reads its settings from that environment, so World has to exist first.
 * Waits on the app go through spinUntil, which keeps the Qt event loop turning, while the fetch
 * helpers use plain blocking sockets.
 */
#include "e2e_world.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/backend_settings.hpp"
#include "foundation/log_service.hpp"
#include "testing/app_world.hpp"

namespace brenlow::app::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Process;

namespace {

constexpr const char* kPsk = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kKeyMaterial = "0f0e0d0c0b0a09080706050403020100f0e0d0c0b0a090807060504030201000";
// Must stay below 256: the SOCKS5 request puts it in the low byte of the port and leaves the high
// byte 0.
constexpr int kWebPort = 80;
// Written to page.txt by World and searched for by getPage, so a reply counts only if it came from
// this nginx.
const char* const kPage = "fetched through the node\n";

// One send call: a partly taken text counts as a failure, which is enough for these short
// requests. MSG_NOSIGNAL turns a connection the peer has closed into an error instead of a SIGPIPE
// that would end the test program.
bool sendAll(int fd, const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Returns a connected socket that the caller must close, or -1 with nothing left open. The
// timeouts are set before the connect, so on Linux the send timeout bounds the connect as well.
int connectLoopback(int port, std::chrono::milliseconds patience) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const auto ms = patience.count();
    // Splits the milliseconds into seconds and microseconds: 5000 gives 5 s and 0 us, 1250 gives 1
    // s and 250000 us. A patience of 0 would mean no timeout at all.
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// GET of the page over a connected tunnel; true for a 200 with the page's text.
bool getPage(int fd, std::string* detail) {
    const std::string host = std::string(kWebIp) + ":" + std::to_string(kWebPort);
    std::string reply;
    if (sendAll(fd, "GET /page.txt HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n")) {
        char buf[4096];
        // The request asks for Connection: close, so the end of the stream marks the end of the
        // reply. A timeout or an error gives -1 and ends the loop too; what arrived until then is
        // still judged.
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            reply.append(buf, static_cast<std::size_t>(n));
    }
    const bool ok = reply.find(" 200 ") != std::string::npos && reply.find(kPage) != std::string::npos;
    // The detail is written on failure only, cut to 120 characters to keep the test message short.
    if (!ok && detail) *detail = reply.empty() ? "no reply" : reply.substr(0, 120);
    return ok;
}

}  // namespace

// The condition is asked once more after the loop, so one that came true during the last pass
// still counts. It can therefore run again after it has held, and must give the same answer then.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < limit.count())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    return done();
}

// Lets time pass while the app's timers and network replies go on; a plain sleep on this thread
// would hold them up.
void spinFor(std::chrono::milliseconds d) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < d.count())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
}

std::string appLogTail(int lines) {
    return testing::appLogTail(lines);
}

// A file that is missing or cannot be read gives an empty text, not an error. Reading to the end
// of the stream also works for files under /proc, which report a size of 0.
std::string fileText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// runThisTestInside sets the variable for the inner run. A test that asks this first does its real
// work there instead of starting yet another run.
bool insideTestNamespace() {
    return qEnvironmentVariableIsSet("BRENLOW_E2E_INSIDE");
}

// Valid only while a test is running: outside of one, GoogleTest has no current test and returns
// null.
std::string currentTestFilter() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// Works line by line and ends each kept line with a newline. The cut keeps the end, where the
// failure usually stands: of 60500 characters the first 500 go, even if that splits a line.
std::string withoutEchoes(const std::string& text, bool withoutSanitizerFrames) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.find("] [Tessel] ") == std::string::npos && !(withoutSanitizerFrames && line.starts_with("    #")))
            out += line + "\n";
    return out.size() > 60000 ? out.substr(out.size() - 60000) : out;
}

// The shard variables are reset because the inner run would inherit them. With a filter that
// leaves one test, that test belongs to shard 0; a run inherited as shard 2 of 4 would select
// nothing and still exit with 0.
void runThisTestInside(testing_support::NetNs& ns, const RunInside& how) {
    const auto self = fs::read_symlink("/proc/self/exe").string();
    const auto r = ns.run({"env", "BRENLOW_E2E_INSIDE=1", "QT_QPA_PLATFORM=offscreen", "GTEST_TOTAL_SHARDS=1",
                           "GTEST_SHARD_INDEX=0", self, "--gtest_filter=" + currentTestFilter()},
                          how.limit);
    EXPECT_TRUE(r.status.exited && r.status.code == 0) << how.inside << ":\n"
                                                       << withoutEchoes(r.out, how.withoutSanitizerFrames) << "\n"
                                                       << withoutEchoes(r.err, how.withoutSanitizerFrames);
    // Reached even when the inner run failed, since the check above is not fatal: a failing test
    // reports its leftover processes as well.
    const auto left = ns.processes_left();
    EXPECT_TRUE(left.empty()) << how.left << ":\n" << left;
}

// A start that does not finish in 30 s is recorded as a failure, but the app is returned all the
// same, so the caller can still shut it down.
std::unique_ptr<AppComposition> startApp(const std::optional<QString>& core) {
    AppSettings settings = AppSettings::fromEnvironment();
    if (core) settings.launch.coreExecutable = *core;
    auto app = std::make_unique<AppComposition>(std::move(settings), foundation::systemClock(),
                                                foundation::LogService::instance());
    auto starting = app->start();
    EXPECT_TRUE(finish(starting, 30s));
    return app;
}

// Leaves the caller's pointer null, so a second call does nothing. The hook runs while the app
// still exists, which lets it wait for work that needs the app's objects.
void shutDown(std::unique_ptr<AppComposition>& app, const std::function<void()>& beforeRelease) {
    if (!app) return;
    auto down = app->shutdown();
    EXPECT_TRUE(finish(down, 30s));
    if (beforeRelease) beforeRelease();
    app.reset();
    // Timers cancelled on the way out are deleted, and with them the waits they held.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool connected(AppComposition& app) {
    return app.connection().state().status == foundation::ConnectionStatus::connected;
}

// The assertions return from this function only. A caller that must not go on has to wrap the call
// in ASSERT_NO_FATAL_FAILURE.
void connectApp(AppComposition& app) {
    auto connecting = app.connection().connect(false);
    ASSERT_TRUE(finish(connecting, 90s));
    ASSERT_TRUE(connected(app)) << app.connection().state().message.toStdString() << " / "
                                << app.connection().state().error.value_or("").toStdString() << "\n"
                                << appLogTail();
}

// Gives the first match in the order of the snapshot. The limit is inclusive, so a time returned
// here can serve as the start of the next search.
std::optional<qint64> loggedAt(AppComposition& app, const char* text, qint64 sinceMs) {
    for (const auto& e : app.log().snapshot())
        if (e.monotonicMs >= sinceMs && e.message.contains(QLatin1String(text))) return e.monotonicMs;
    return std::nullopt;
}

bool fetchThroughHttpProxy(std::string* detail, std::chrono::milliseconds patience) {
    const int fd = connectLoopback(7890, patience);
    if (fd < 0) {
        if (detail) *detail = "no listener on 7890";
        return false;
    }
    const std::string host = std::string(kWebIp) + ":" + std::to_string(kWebPort);
    std::string head;
    bool ok = false;
    if (sendAll(fd, "CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n")) {
        char c;
        // The proxy's answer ends with an empty line; read it byte by byte so nothing of the page is taken.
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
            head.push_back(c);
        if (head.starts_with("HTTP/1.1 200") || head.starts_with("HTTP/1.0 200"))
            ok = getPage(fd, detail);
        else if (detail)
            *detail = "CONNECT answered: " + head.substr(0, 80);
    }
    ::close(fd);
    return ok;
}

// Greeting, method choice, request and answer, then the same page request as through the HTTP
// proxy.
bool fetchThroughSocks(std::string* detail) {
    const int fd = connectLoopback(7891, 5s);
    if (fd < 0) {
        if (detail) *detail = "no listener on 7891";
        return false;
    }
    bool ok = false;
    // Version 5 and one offered method, 0, which is no authentication.
    unsigned char greeting[] = {5, 1, 0};
    unsigned char answer[10];
    in_addr web{};
    ::inet_pton(AF_INET, kWebIp, &web);
    // Version 5, command 1 (connect), a reserved 0, address type 1 (IPv4), four address bytes and
    // the port with its high byte first: 80 becomes 0, 80.
    unsigned char request[10] = {5, 1, 0, 1, 0, 0, 0, 0, 0, kWebPort};
    std::memcpy(request + 4, &web, 4);
    // Each step runs only if the one before it succeeded. MSG_WAITALL collects exactly 2 and then
    // 10 bytes, the full length of an answer with an IPv4 address, so nothing of the page is
    // consumed. The second byte of both answers must be 0: the accepted method, then success.
    if (::send(fd, greeting, sizeof greeting, MSG_NOSIGNAL) == 3 && ::recv(fd, answer, 2, MSG_WAITALL) == 2 &&
        answer[1] == 0 && ::send(fd, request, sizeof request, MSG_NOSIGNAL) == 10 &&
        ::recv(fd, answer, 10, MSG_WAITALL) == 10 && answer[1] == 0)
        ok = getPage(fd, detail);
    else if (detail)
        *detail = "SOCKS5 refused";
    ::close(fd);
    return ok;
}

// Shared by the client and its thread. The counters and the stop flag are atomic; the text of the
// last failure needs the mutex.
struct SteadyClient::State {
    std::atomic<bool> stop{false};
    std::atomic<int> requests{0};
    std::atomic<int> failures{0};
    mutable std::mutex mutex;
    std::string lastFailure;
    std::thread thread;
};

SteadyClient::SteadyClient(std::chrono::milliseconds patience) : state_(std::make_shared<State>()) {
    state_->thread = std::thread([s = state_, patience] {
        while (!s->stop) {
            std::string detail;
            const bool ok = fetchThroughHttpProxy(&detail, patience);
            // Counted once the request has ended, so one still under way shows in neither counter.
            ++s->requests;
            if (!ok) {
                ++s->failures;
                std::lock_guard lock(s->mutex);
                s->lastFailure = detail;
            }
            std::this_thread::sleep_for(20ms);
        }
    });
}

// The flag must be set before the join, or the thread would never leave its loop. The join waits
// for the request under way, so a hanging one delays it until its timeouts pass. Destroying the
// thread without joining would terminate the program.
SteadyClient::~SteadyClient() {
    state_->stop = true;
    state_->thread.join();
}

int SteadyClient::requests() const {
    return state_->requests;
}
int SteadyClient::failures() const {
    return state_->failures;
}
// Returns a copy taken under the lock. Later successes do not clear it; it is empty while nothing
// has failed.
std::string SteadyClient::lastFailure() const {
    std::lock_guard lock(state_->mutex);
    return state_->lastFailure;
}

// The order matters: the address must exist before nginx binds it, and the backend before its CA
// and addresses can be used. Failures are recorded without stopping the construction. The
// environment is changed for the whole process, so startApp and serviceEnv come after this.
World::World() : root_(dir_.path().toStdString()) {
    for (const char* d : {"www", "state", "programdata", "local/Brenlow", "roaming/Brenlow", "nginx/tmp"})
        fs::create_directories(root_ / d);
    std::ofstream(root_ / "www" / "page.txt") << kPage;

    // The page, on port 80 for the clients and on 443 for tessel's latency tests through each node.
    if (testing_support::run({"ip", "addr", "add", std::string(kWebIp) + "/32", "dev", "lo"}).status.code !=
        0)
        ADD_FAILURE() << "cannot add the web address";
    webCa_ = std::make_unique<testing_support::TestCa>(root_ / "webca");
    const auto leaf = webCa_->issue("web", {}, {kWebIp});
    {
        const std::string dir = (root_ / "nginx").string(), tmp = (root_ / "nginx" / "tmp").string();
        // With no daemon and no master process nginx stays the one process that was spawned, so
        // killing web_ ends it. The temporary folders lie in the test's own folder. The enclosing
        // block closes the file, and so flushes it, before nginx reads it.
        std::ofstream(root_ / "nginx" / "nginx.conf")
            << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n"
            << "error_log " << dir << "/error.log;\nevents { worker_connections 512; }\nhttp {\n"
            << "  access_log off;\n  client_body_temp_path " << tmp << ";\n  proxy_temp_path " << tmp
            << ";\n  fastcgi_temp_path " << tmp << ";\n  uwsgi_temp_path " << tmp << ";\n  scgi_temp_path "
            << tmp << ";\n  server {\n    listen " << kWebIp << ":80;\n    listen " << kWebIp << ":443 ssl;\n"
            << "    ssl_certificate " << leaf.cert.string() << ";\n    ssl_certificate_key "
            << leaf.key.string() << ";\n    root " << (root_ / "www").string() << ";\n  }\n}\n";
    }
    web_ = Process::spawn({"/usr/sbin/nginx", "-p", (root_ / "nginx").string(), "-c",
                           (root_ / "nginx" / "nginx.conf").string(), "-e",
                           (root_ / "nginx" / "error.log").string()});
    const std::string page = "http://" + std::string(kWebIp) + "/page.txt";
    bool webUp = false;
    // Up to 100 tries with 100 ms between them, about 10 s when connections are refused at once.
    // Without -f, curl exits with 0 for any HTTP answer, so this shows that the server answers,
    // not that the page is right.
    for (int i = 0; i < 100 && !webUp; ++i) {
        webUp = testing_support::run({"curl", "-s", "-m", "2", "-o", "/dev/null", page}, 5s).status.code == 0;
        if (!webUp) std::this_thread::sleep_for(100ms);
    }
    if (!webUp) ADD_FAILURE() << "nginx did not come up: " << web_.err();

    // The nodes and the account's script get the same keys; changing them for one side only would
    // leave the listed nodes unusable.
    const testing::WorldKeys keys{kPsk, "pw", kKeyMaterial};
    std::vector<testing::WorldNode> listed;
    for (const auto& [tag, port] : kNodes) {
        // Keyed by port, so the ports in kNodes must differ: a repeated one would replace the
        // earlier process.
        nodes_[port] = testing::startOvra2Node(fs::path(BRENLOW_BIN_DIR) / "ovra2_node", keys, port);
        if (!nodes_[port].running()) ADD_FAILURE() << "node " << port << " did not start";
        listed.push_back({tag, port});
    }

    // Two subscription bases on one port, as the production set has.
    backend_ = std::make_unique<testing::MockBackend>(root_ / "mock",
                                                      testing::MockBackendOptions{{"0", "127.0.0.2:@0"}, {}});
    backend_->script(testing::accountScript({kDemoEmail, kDemoPassword}, listed, keys));

    // One bundle: the app trusts the backend's CA, tessel the web server's for its latency tests.
    {
        // The block closes the bundle before anything is pointed at it.
        std::ofstream bundle(root_ / "ca-bundle.pem");
        bundle << fileText(backend_->caPem().toStdString()) << fileText(webCa_->ca_pem());
    }
    testing::pointAppAt({root_, backend_->httpsBase(0), backend_->httpsBase(0), backend_->httpsBase(1),
                         backend_->httpsPort(0), root_ / "ca-bundle.pem", kKeyMaterial, kWebIp});

    // The health analysis that turns a node's dial errors into a failover runs on every other 2 s
    // statistics tick instead of every 15 s: the failovers of the tests wait on its next run.
    qputenv("BRENLOW_STATS_ANALYSIS_MS", "3000");

    // The privacy notice was accepted; the rule sets the shipped app carries are in the work folder.
    testing::seedAppFolders(root_, BRENLOW_SOURCE_DIR);

    // The user's own proxy, switched on: connecting replaces it, every end puts it back.
    testing::seedSwitchedOnProxy(root_, "proxy.corp.test:3128", "*.corp.test;<local>");
}

// Ends the processes before the members go. dir_ is declared first and so destroyed last, after
// everything that uses files in it.
World::~World() {
    for (auto& [port, node] : nodes_)
        node.kill();
    web_.kill();
    backend_.reset();
}

// The stopped process keeps its listening socket, so the kernel still completes connections and
// clients wait for an answer instead of being refused. An unknown port is ignored.
void World::stopNode(int port) {
    auto it = nodes_.find(port);
    if (it != nodes_.end()) it->second.signal(SIGSTOP);
}

void World::killNode(int port) {
    auto it = nodes_.find(port);
    if (it != nodes_.end()) it->second.kill();
}

// An unknown tag gives 0, which is no node's port, so passing it on to stopNode or killNode does
// nothing.
int World::portOf(const QString& tag) const {
    for (const auto& [t, port] : kNodes)
        if (t == tag) return port;
    return 0;
}

std::string World::proxySettingsSnapshot() const {
    return testing::proxySettingsText(root_) + "\nstore=" + testing::registryStoreBytes(root_);
}

// Covers all tables, not just the main one, and the rules that choose between them, so a route
// left behind in a separate table also changes the text.
std::string World::routes() const {
    return testing_support::run({"ip", "route", "show", "table", "all"}).out +
           testing_support::run({"ip", "-6", "route", "show", "table", "all"}).out +
           testing_support::run({"ip", "rule"}).out;
}

std::string World::resolver() const {
    return fileText("/etc/resolv.conf");
}

// Reads the process environment at the time of the call, so the values are those World has set. A
// variable that is not set comes out as its name with an empty value. The NAME=value form can be
// handed to env as it is.
std::vector<std::string> World::serviceEnv() const {
    std::vector<std::string> env;
    for (const char* name : {"BRENLOW_STATE_DIR", "PROGRAMDATA", "LOCALAPPDATA", "BRENLOW_EXTRA_CA",
                             "BRENLOW_URLTEST_PROBE_HOST", "BRENLOW_RESOLVER", "BRENLOW_REGISTRY_FILE"})
        env.push_back(std::string(name) + "=" + qgetenv(name).toStdString());
    env.push_back("BRENLOW_SVCD=" + (fs::path(BRENLOW_BIN_DIR) / "brenlow-svcd").string());
    return env;
}

// Goes through env, which adds the variables to the inherited environment and then becomes tessel,
// so the returned status is that of tessel itself.
testing_support::RunResult World::serviceAction(const char* action) const {
    std::vector<std::string> argv{"env"};
    for (const auto& e : serviceEnv())
        argv.push_back(e);
    argv.push_back(BRENLOW_BIN_DIR "/tessel");
    argv.push_back(action);
    return testing_support::run(argv, 60s);
}

}  // namespace brenlow::app::e2e
