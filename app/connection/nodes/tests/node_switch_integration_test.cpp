// Node switching and URL tests against the real tessel: a console tessel in proxy mode inside a
// fresh network namespace, two local ovra2 nodes, and a client that fetches a page through
// 127.0.0.1:7890 every 20 ms while the node list controller moves between the nodes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "connection/tessel/control_api.hpp"
#include "connection/config/core_config_builder.hpp"
#include "connection/tessel/core_log_tail.hpp"
#include "connection/tessel/core_switch_calls.hpp"
#include "connection/nodes/node_list_controller.hpp"
#include "connection/nodes/selection_caches.hpp"
#include "connection/nodes/url_test_client.hpp"
#include "connection/nodes/url_test_runner.hpp"
#include "node_ops_fixture.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/test_ca.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::connection {
namespace {

using namespace foundation;
using namespace std::chrono_literals;
namespace json = boost::json;
namespace fs = std::filesystem;
using testing_support::NetNs;
using testing_support::Process;

// Given both to the node process and to each entry of the node list; the two sides have to agree.
constexpr const char* kPsk = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// Handed to tessel through its environment and to the API client below, which must present the
// same value.
constexpr const char* kToken = "5f1e0c2b9a8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f";
// One process listens on both node ports, so the port is what tells the nodes apart when /status
// is read.
constexpr int kFirstNode = 19101, kSecondNode = 19102, kWebPort = 80;
// The page lives on an address of the namespace's own loopback that tessel does not route
// directly, so every fetch goes through the node in use.
constexpr const char* kWebIp = "192.0.2.80";

// Runs the event loop until the task finished or the limit passed.
template <class T>
bool waitFor(const Task<T>& task, std::chrono::milliseconds limit) {
    // Replies arrive through the Qt event loop, so a plain sleep would never let the task finish.
    // The result says only whether it finished; a caller must see true before reading the task's
    // own result.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!task.done() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(2ms);
    }
    return task.done();
}

void pump(std::chrono::milliseconds d) {
    // Runs for the whole duration, whatever completes meanwhile, so timers and replies are served
    // while the client thread keeps fetching.
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// One fetch of the page through a CONNECT tunnel of the HTTP proxy; true for a 200 with the
// page's text.
bool fetchThroughProxy(std::string& detail) {
    // Plain blocking sockets keep this usable from the client thread, which has no event loop.
    // Close-on-exec keeps the descriptor out of child processes.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A stalled send or receive gives up after five seconds and counts as a failed fetch, so a
    // dead tunnel cannot block the client thread for good.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(7890);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A partial send is treated as a failure. MSG_NOSIGNAL turns a closed connection into an error
    // return; otherwise SIGPIPE would end the whole test process.
    const auto sendAll = [fd](const std::string& text) {
        return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    };
    const std::string host = std::string(kWebIp) + ":" + std::to_string(kWebPort);
    std::string reply;
    bool tunnel = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        sendAll("CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n")) {
        char buf[4096];
        // The proxy's answer ends with an empty line; the page's reply follows only after our GET.
        while (reply.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // Zero means the peer closed, a negative value an error or the timeout; either way the
            // headers stay incomplete and the status check below decides.
            if (n <= 0) break;
            reply.append(buf, static_cast<std::size_t>(n));
        }
        tunnel = reply.starts_with("HTTP/1.1 200") || reply.starts_with("HTTP/1.0 200");
        if (tunnel && sendAll("GET /page.txt HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n")) {
            // The proxy's own 200 must go, or it would satisfy the check for the page's status.
            reply.clear();
            // The request asks for the connection to be closed, so the end of the stream marks the
            // end of the page and no length has to be parsed.
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
                reply.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    // The body is compared as well as the status, so a 200 that carries some other text does not
    // pass.
    const bool ok = tunnel && reply.find(" 200 ") != std::string::npos &&
                    reply.find("through the node") != std::string::npos;
    // The caller's text is written only on failure, cut to 80 characters to keep messages short.
    if (!ok) detail = reply.empty() ? "no reply" : reply.substr(0, 80);
    return ok;
}

// The coroutine keeps references to both arguments, so they have to outlive the returned task.
Task<bool> pollUntilReady(ControlApi& api, Clock& clock) {
    // Forty rounds with a 500 ms pause give at least 20 s of waiting; requests that run into their
    // 1 s timeout stretch that to about 60 s.
    for (int i = 0; i < 40; ++i) {
        auto stats = api.get(QStringLiteral("/stats"), 1000);
        ApiResult r = co_await stats;
        if (r && r->status == 200) co_return true;
        auto wait = sleepFor(clock, 500);
        co_await wait;
    }
    co_return false;
}

// The same text serves as the configuration source for starting tessel, for the controller's list
// and for later switches, so names and ports agree everywhere.
QString nodeList() {
    json::array list;
    for (auto [name, port] : {std::pair{"n1", kFirstNode}, std::pair{"n2", kSecondNode}})
        list.push_back(json::object{{"name", name},
                                    {"type", "ovra_v2"},
                                    {"server", "127.0.0.1"},
                                    {"server_port", port},
                                    {"password", "pw"},
                                    {"ovra_v2_edge_psk", kPsk}});
    return QString::fromStdString(json::serialize(list));
}

// The order of the stages matters: nodes and web server first, then tessel, then one proven fetch,
// and only then the counting client. Failures while things are still starting are therefore not
// counted, and each one after that point is held against switching or testing.
TEST(NodeSwitchIntegration, SwitchesWithoutFailedRequestsAndTestsBothNodes) {
    if (!NetNs::available()) GTEST_SKIP() << "needs root and network namespaces";
    // Declared before the processes, so it is destroyed after them and their files are not removed
    // while they are still running.
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    const fs::path root = work.path().toStdString();
    fs::create_directories(root / "www");
    std::ofstream(root / "www" / "page.txt") << "fetched through the node\n";

    NetNs ns = NetNs::create("nsw");
    testing_support::Entered inside(ns);
    Process node =
        ns.spawn({(fs::path(BRENLOW_BIN_DIR) / "ovra2_node").string(), "--edge-psk", kPsk, "--password", "pw",
                  "--listen", "native://127.0.0.1:" + std::to_string(kFirstNode), "--listen",
                  "native://127.0.0.1:" + std::to_string(kSecondNode)});
    ASSERT_TRUE(node.read_line_starting("READY", 20s)) << node.err();
    // This must come before the web server starts, because it cannot bind to an address the
    // namespace does not have.
    ns.must({"ip", "addr", "add", std::string(kWebIp) + "/32", "dev", "lo"});
    // nginx serves the page on port 80 and, for tessel's URL test through each node, on 443 with a
    // certificate of a CA made here.
    testing_support::TestCa ca(root / "ca");
    // Tessel's probe is pointed at this bare address further down, so the certificate is issued
    // for it.
    const auto leaf = ca.issue("web", {}, {kWebIp});
    fs::create_directories(root / "nginx" / "tmp");
    {
        const std::string dir = (root / "nginx").string(), tmp = (root / "nginx" / "tmp").string();
        // Running in the foreground without a master leaves a single process for the handle below
        // to control. The temporary paths stay in the work directory, so no system directory has
        // to be writable. The stream is a temporary and closes at the end of the statement, before
        // the file is read.
        std::ofstream(root / "nginx" / "nginx.conf")
            << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n"
            << "error_log " << dir << "/error.log;\nevents { worker_connections 256; }\nhttp {\n"
            << "  access_log off;\n  client_body_temp_path " << tmp << ";\n  proxy_temp_path " << tmp
            << ";\n  fastcgi_temp_path " << tmp << ";\n  uwsgi_temp_path " << tmp << ";\n  scgi_temp_path "
            << tmp << ";\n  server {\n    listen " << kWebIp << ":80;\n    listen " << kWebIp << ":443 ssl;\n"
            << "    ssl_certificate " << leaf.cert.string() << ";\n    ssl_certificate_key "
            << leaf.key.string() << ";\n    root " << (root / "www").string() << ";\n  }\n}\n";
    }
    Process web =
        ns.spawn({"/usr/sbin/nginx", "-p", (root / "nginx").string(), "-c",
                  (root / "nginx" / "nginx.conf").string(), "-e", (root / "nginx" / "error.log").string()});
    const std::string page = "http://" + std::string(kWebIp) + ":" + std::to_string(kWebPort) + "/page.txt";
    bool webUp = false;
    // Up to 100 tries with a 100 ms pause, each curl limited to 2 s; the loop ends with the first
    // one that exits with 0.
    for (int i = 0; i < 100 && !webUp; ++i) {
        webUp = ns.run({"curl", "-s", "-m", "2", "-o", "/dev/null", page}, 5s).status.code == 0;
        if (!webUp) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(webUp) << web.err();

    fixture::FakeConnection connection;
    connection.configText = nodeList();
    const CoreConfigBuilder builder{RuleSetAccess{}, CoreConfigSettings{}};
    // The first node's configuration starts tessel, as the connect flow does.
    const auto first =
        builder.buildCoreConfigFromJson(*connection.configText, "n1", work.path(), foundation::RoutingMode::global,
                                        foundation::EngineMode::systemProxy);
    ASSERT_TRUE(first) << first.error();
    const fs::path configPath = root / "config.json";
    std::ofstream(configPath) << first->toStdString();
    Process::Options opts;
    opts.cwd = root.string();
    // The settings tessel needs to work with this test: the API token, a private state directory,
    // the probe address and the CA that signed the web certificate.
    opts.env["BRENLOW_API_TOKEN"] = kToken;
    opts.env["BRENLOW_STATE_DIR"] = (root / "state").string();
    opts.env["BRENLOW_URLTEST_PROBE_HOST"] = kWebIp;
    opts.env["BRENLOW_EXTRA_CA"] = ca.ca_pem().string();
    Process tessel =
        ns.spawn({(fs::path(BRENLOW_BIN_DIR) / "tessel").string(), "-config", configPath.string()}, opts);
    auto apiLine = tessel.read_line_starting("API:", 20s);
    ASSERT_TRUE(apiLine) << tessel.out() << tessel.err();
    // The prefix "API:" is four characters long, so substr(4) leaves the address and trimming
    // removes the surrounding blanks and line end.
    const QString base = QStringLiteral("http://") + QString::fromStdString(apiLine->substr(4)).trimmed();

    // From here on each object is built on those above it, so the order of declaration is also
    // what keeps them alive long enough: destruction runs the other way round.
    Clock& clock = systemClock();
    LogService log(clock, [](const QString&) {}, {});
    ControlApiBase apiBase;
    apiBase.set(base, QString::fromLatin1(kToken));
    LoopbackControlApi api(clock, apiBase);
    PreferenceStore prefs;
    SelectionCaches selection(prefs, clock);
    CoreSwitchCalls switchCalls(api, clock, log);
    CoreLogTail logTail(api, log);
    UrlTestClient urlClient(
        api, log, logTail, [&api, &clock] { return pollUntilReady(api, clock); }, UrlTestClient::Limits{});
    UrlTestRunner runner(urlClient, clock, log);
    NodeListController ctl({clock, log, connection, selection, builder, switchCalls, runner, urlClient});
    ctl.loadNodes(parseServerNodes(*nodeMapsFromJson(*connection.configText)));
    // The controller did not start tessel itself, so it has to be told that n1 is in use before
    // the first switch.
    ctl.adoptStartedTag("n1");

    std::string lastFailure;
    // Retries while the proxy comes up; the assertion then makes one more fetch, so a working path
    // is confirmed before counting starts.
    for (int i = 0; i < 100 && !fetchThroughProxy(lastFailure); ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fetchThroughProxy(lastFailure)) << lastFailure << "\n" << tessel.out() << tessel.err();

    // Both threads touch these values: the counters and the flag are atomic, while the text of the
    // latest failure needs the mutex.
    std::atomic<bool> stop{false};
    std::atomic<int> ok{0}, failed{0};
    std::mutex failureMutex;
    std::string failure;
    std::thread client([&] {
        while (!stop) {
            std::string detail;
            if (fetchThroughProxy(detail)) {
                ++ok;
            } else {
                ++failed;
                std::lock_guard lock(failureMutex);
                failure = detail;
            }
            std::this_thread::sleep_for(20ms);
        }
    });

    // Asks tessel itself, so the check does not rest on the controller's own idea of the selected
    // node. Serializing keeps the JSON quotes, which is why the expected text contains them.
    const auto statusNode = [&api]() -> std::string {
        auto t = api.get(QStringLiteral("/status"), 2000);
        if (!waitFor(t, 5s) || !t.result()) return "no status";
        return json::serialize(json::parse(t.result()->body.toStdString()).at("node"));
    };
    pump(300ms);
    // Four switches go n2, n1, n2, n1, so both directions are covered twice and n1 is in use at
    // the end.
    for (int i = 0; i < 4; ++i) {
        const QString target = i % 2 == 0 ? "n2" : "n1";
        // A request inside the settle window would be queued and report true at once, with the old
        // node still selected; the pause at the end of each round prevents that.
        auto sw = ctl.requestSwitch(target);
        ASSERT_TRUE(waitFor(sw, 20s));
        EXPECT_TRUE(sw.result()) << "switch to " << target;
        EXPECT_EQ(ctl.state().selectedTag, target);
        const int port = i % 2 == 0 ? kSecondNode : kFirstNode;
        EXPECT_EQ(statusNode(), "\"127.0.0.1:" + std::to_string(port) + "\"");
        pump(500ms);  // past the settle window of a manual switch, with traffic flowing
    }

    // The client thread keeps fetching during the check, so testing the nodes must not disturb
    // traffic either.
    auto check = runner.checkNodes(ctl.state().nodes, nullptr, false, [] { return false; });
    ASSERT_TRUE(waitFor(check, 40s));
    // Collected before the expectations, so a failing node is reported together with what the
    // application logged.
    QString appLog;
    for (const auto& e : log.snapshot())
        appLog += e.tag + QLatin1Char(' ') + e.message + QLatin1Char('\n');
    ASSERT_EQ(check.result().size(), 2u);
    for (const auto& n : check.result()) {
        EXPECT_EQ(n.status, NodeStatus::ok) << n.name << "\n" << appLog.toStdString();
        // A usable measurement is above 0, so this guards against an ok status without a reading.
        EXPECT_GE(n.latencyMs, 1) << n.name;
    }

    // The flag is seen after the current fetch and its pause. Joining first means the totals are
    // final and the failure text can be read without the mutex.
    stop = true;
    client.join();
    EXPECT_EQ(failed.load(), 0) << failure;
    // Zero failures would also hold if the client had hardly run, so a minimum of successful
    // fetches is required.
    EXPECT_GT(ok.load(), 20);
    tessel.kill();
}

}  // namespace
}  // namespace brenlow::connection
