// The service pipeline end to end: tessel installed as the service in the client namespace of a
// TUN world, driven only through its control API on 127.0.0.1:53490, with the upstream holding
// the nodes and nginx. The tests share the world while they leave it as built; each installs its own
// service and removes it.

#include <arpa/inet.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/service_manager.hpp"
#include "support/byte_stream.hpp"
#include "tun_world.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using namespace tun_world;
using testing_support::eventually;
using testing_support::Process;
using testing_support::RunResult;

// Descriptions of nodes for the world and for config(); the empty string is the carrier, which
// only ovra2 has.
const Backend kMorph{"morph", Protocol::Morph, ""};
const Backend kAnyTls{"anytls", Protocol::AnyTls, ""};
// Beside the world's ovra2 node on kNodePort and AnyTLS node on kSecondNodePort.
constexpr std::uint16_t kOvra2BPort = 9004, kOvra2BStatusPort = 9091;
// Two nodes of the same kind, so that a switch can change the node while protocol and mode stay
// the same.
constexpr std::uint16_t kMorphAPort = 9005, kMorphBPort = 9006;
constexpr std::uint16_t kRefusedPort = 9009;  // nothing listens
constexpr std::uint16_t kSilentPort = 9010;   // accepts and never answers
constexpr const char* kApi = "http://127.0.0.1:53490";
// service() sets this variable to the web host in the environment of each tessel it starts.
constexpr const char* kProbeHostVar = "BRENLOW_URLTEST_PROBE_HOST";
// SetUp writes this file below nginx's root. LoadClient asks for it by the same name, and its size
// is what counts as a whole answer.
constexpr const char* kSmall = "small.txt";

// Strips the end only. The token file is read through this, and a newline left on it would end up
// in the Authorization header.
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// An nginx log line of a request that the node made, not the client itself.
bool through_node(const std::string& log_line) { return !log_line.starts_with(std::string(kClientIp) + " "); }

// A final newline gives no extra empty line: "a\nb\n" becomes the two lines a and b.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Requests one small page every 20 ms on a fresh connection each time, from a thread inside
// the client namespace, until stopped; counts what came back whole and what did not.
class LoadClient {
  public:
    // Through the HTTP proxy when `proxy` is set, else straight to the web address (the
    // adapter carries it in TUN mode).
    LoadClient(const testing_support::NetNs& ns, bool proxy, std::size_t expected_size)
        : proxy_(proxy), expected_(expected_size) {
        // Started in the constructor's body, when all members are initialised. The thread holds ns
        // by reference, so the namespace has to outlive this object.
        thread_ = std::thread([this, &ns] {
            // On Linux a network namespace is entered by one thread, so the test's own thread
            // stays where it is.
            testing_support::Entered in(ns);
            while (!stop_) {
                // Taken before the request, so 20 ms is the distance between starts. After a
                // request that took longer, sleep_until returns at once and the next one follows
                // directly.
                const auto next = std::chrono::steady_clock::now() + 20ms;
                // Made without the lock, so that ok() and failures() do not have to wait for the
                // network.
                auto failure = request_once();
                {
                    std::lock_guard lock(mu_);
                    if (failure.empty()) ++ok_;
                    else failures_.push_back(std::move(failure));
                }
                std::this_thread::sleep_until(next);
            }
        });
    }
    // Joins the thread also when a failed ASSERT leaves the test early; a std::thread destroyed
    // while joinable would end the program.
    ~LoadClient() { stop(); }

    // A request under way is finished and counted before this returns, so the numbers read
    // afterwards are final. A second call finds nothing to join and does no harm.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::size_t ok() {
        std::lock_guard lock(mu_);
        return ok_;
    }
    // The count is a floor for the load having run at all, not a rate: a slow machine gets
    // more time rather than a failure.
    void run_until_ok(std::size_t n, std::chrono::seconds limit) {
        // Returns the same way whether the count was reached or the time ran out; the caller has
        // to check ok() afterwards.
        const auto until = std::chrono::steady_clock::now() + limit;
        while (ok() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    }
    std::vector<std::string> failures() {
        std::lock_guard lock(mu_);
        return failures_;
    }

  private:
    // Returns an empty string for a complete answer, otherwise a short reason. Anything but a 200
    // with a body of exactly the expected size is a failure, so a connection cut off during a
    // switch is noticed.
    std::string request_once() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return "socket";
        // Ten seconds for each blocking call. A connection that a switch left hanging becomes a
        // failure with a reason and does not stop the load for good.
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(proxy_ ? 7890 : 80);
        ::inet_pton(AF_INET, proxy_ ? "127.0.0.1" : kWebIp, &sa.sin_addr);
        std::string result;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            result = fmt::format("connect: {}", std::strerror(errno));
        } else {
            const auto req = fmt::format("GET {}/{} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n",
                                         proxy_ ? std::string("http://") + kWebHost : "", kSmall, kWebHost);
            std::string reply;
            if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
                result = "send";
            } else {
                char buf[16384];
                for (;;) {
                    const auto n = ::recv(fd, buf, sizeof buf, 0);
                    if (n > 0) {
                        reply.append(buf, static_cast<std::size_t>(n));
                        continue;
                    }
                    // An error after some data still counts as a failure, while 0 is the regular
                    // end and leaves result empty.
                    if (n < 0) result = fmt::format("recv: {}", std::strerror(errno));
                    break;
                }
                // The body begins 4 bytes after head_end, behind the blank line. With a head_end
                // of 200 and 3000 bytes expected, the reply must be 3204 bytes long. The test for
                // npos comes first, so that the subtraction only runs on a real position.
                const auto head_end = reply.find("\r\n\r\n");
                if (result.empty() && !reply.starts_with("HTTP/1.1 200"))
                    result = "reply: " + reply.substr(0, reply.find("\r\n"));
                else if (result.empty() && (head_end == std::string::npos || reply.size() - head_end - 4 != expected_))
                    result = fmt::format("short body: {} bytes", reply.size());
            }
        }
        ::close(fd);
        return result;
    }

    bool proxy_;
    std::size_t expected_;
    // Written by the test's thread and read by the load thread, so it is atomic. mu_ guards ok_
    // and failures_, which both threads use.
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::size_t ok_ = 0;
    std::vector<std::string> failures_;
    std::thread thread_;
};

// The kernel's process events: how a process that is not our child ended. Subscribed before the
// end it is to see; exit codes of the service are otherwise only known to its supervisor.
class ExitWatch {
  public:
    // Joins the kernel's process-event group and then sends the request that turns the events on.
    // A failure at any step leaves fd_ at -1, which available() reports.
    ExitWatch() {
        fd_ = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
        sockaddr_nl sa{};
        sa.nl_family = AF_NETLINK;
        sa.nl_groups = CN_IDX_PROC;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            close();
            return;
        }
        // nlmsghdr, cn_msg, then the operation.
        alignas(nlmsghdr) char req[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))]{};
        auto* nl = reinterpret_cast<nlmsghdr*>(req);
        // NLMSG_LENGTH counts the header and payload without the padding at the end, while
        // NLMSG_SPACE, which sizes the buffer, includes it. The send below goes by this length.
        nl->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
        nl->nlmsg_type = NLMSG_DONE;
        nl->nlmsg_pid = static_cast<__u32>(::getpid());
        auto* cn = static_cast<cn_msg*>(NLMSG_DATA(nl));
        cn->id.idx = CN_IDX_PROC;
        cn->id.val = CN_VAL_PROC;
        cn->len = sizeof(proc_cn_mcast_op);
        const auto op = PROC_CN_MCAST_LISTEN;
        std::memcpy(cn->data, &op, sizeof op);
        if (::send(fd_, req, nl->nlmsg_len, 0) != static_cast<ssize_t>(nl->nlmsg_len)) close();
    }
    ~ExitWatch() { close(); }
    bool available() const { return fd_ >= 0; }

    // The exit code of process `pid`, or nothing when it did not exit normally within `limit`.
    std::optional<int> exit_code(pid_t pid, std::chrono::milliseconds limit) {
        // Events queue up on the socket from the moment of the subscription, so an end that came
        // before this call is still found. Reading takes events out of the queue, so those skipped
        // here are gone for a later call.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        alignas(nlmsghdr) char buf[8192];
        while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            // Short waits of 100 ms bring the loop back to its deadline. A timeout and an
            // interrupted call are both simply tried again.
            if (::poll(&p, 1, 100) <= 0) continue;
            // Signed and not const, because NLMSG_NEXT takes the size of each message off it and
            // NLMSG_OK checks what remains.
            auto n = static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
            if (n <= 0) continue;
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
                const auto* cn = static_cast<const cn_msg*>(NLMSG_DATA(h));
                // The event follows the 20-byte header unaligned.
                proc_event ev{};
                // Copies no more than the message holds or the struct can take; the rest of ev
                // stays zero.
                std::memcpy(&ev, cn->data, std::min<std::size_t>(cn->len, sizeof ev));
                if (ev.what != proc_event::PROC_EVENT_EXIT) continue;
                const auto& e = ev.event_data.exit;
                // Threads report their end too, with their own id as process_pid and that of the
                // process as process_tgid. Only the main thread has both equal to pid.
                if (e.process_pid != pid || e.process_tgid != pid) continue;
                // The event carries a status in the form wait() gives: exit(2) arrives as 0x0200,
                // from which WEXITSTATUS takes 2. An end by a signal gives nothing.
                if (!WIFEXITED(static_cast<int>(e.exit_code))) return std::nullopt;
                return WEXITSTATUS(static_cast<int>(e.exit_code));
            }
        }
        return std::nullopt;
    }

  private:
    // Setting fd_ to -1 makes a second call harmless, so the destructor can follow a constructor
    // that already closed the socket.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

class ServicePipelineTest : public ::testing::Test {
  protected:
    // The world (namespaces, nodes, nginx) is shared while each test leaves its routes and
    // resolver as they were; the service and its folders are each test's own.
    void SetUp() override {
        SKIP_WITHOUT_NAMESPACES();
        Options options;
        // Nodes beyond the world's first, so that the tests can switch to another node of the same
        // kind and to other protocols without starting one themselves.
        options.second_anytls_node = true;
        options.extra_nodes = {{kNative, kOvra2BPort, kOvra2BStatusPort}, {kMorph, kMorphAPort}, {kMorph, kMorphBPort}};
        ASSERT_NO_FATAL_FAILURE(WorldShelf::instance().take(kNative, options, false, world_, "pipeline"));
        small_ = std::string(3000, 's');
        std::ofstream(world_->root() / "www" / kSmall, std::ios::binary) << small_;
        programdata_ = world_->root() / "programdata";
        localappdata_ = world_->root() / "localappdata";
        // The world may have served an earlier test, and its folder lives on with it. Emptying
        // these two means that the service begins without an old token, log or state file.
        fs::remove_all(programdata_);
        fs::remove_all(localappdata_);
        fs::create_directories(programdata_);
        fs::create_directories(localappdata_ / "Brenlow");
        // Taken before the service is installed, as the state that the tests expect to find again
        // after a session.
        baseline_routes_ = world_->routes();
        baseline_resolv_ = world_->resolv_conf();

        const auto installed = service({"--install-service"});
        ASSERT_EQ(installed.status.code, 0) << installed.err;
        // A successful install does not mean that the API listens yet. token_ is still empty here,
        // but api_answers() takes any HTTP status for an answer, a 401 included. The token file is
        // read only once the service has answered.
        ASSERT_TRUE(eventually([&] { return api_answers(); }, 15s)) << service_log();
        token_ = trim(read_file(programdata_ / "Brenlow" / "api-token"));
    }

    void TearDown() override {
        // world_ is null when SetUp skipped the test, and there is nothing to remove then.
        if (!world_) return;
        const auto removed = service({"--uninstall-service"});
        EXPECT_EQ(removed.status.code, 0) << removed.err;
        // The removal waits about 2 s for the stop and then only marks the service; the next
        // test's install is refused until its supervisor has gone.
        EXPECT_TRUE(eventually([&] { return service_processes().empty(); }, 30s))
            << "still running after the removal: " << service_processes();
        // The world goes on to the next test: what is left would hold its service's name.
        for (const auto& [pid, cmd] : processes_with({"tessel --service", "brenlow-svcd"}))
            ::kill(pid, SIGKILL);
        // The world goes back together with whether the test failed, which the shelf needs to know
        // about a world that tests share.
        WorldShelf::instance().give_back(world_, HasFailure());
    }

    // tessel in the client namespace with the world's environment and the service's folders.
    RunResult service(std::vector<std::string> args) const {
        std::vector<std::string> argv{"env"};
        auto env = world_->tessel_env();
        env["PROGRAMDATA"] = programdata_.string();
        env["LOCALAPPDATA"] = localappdata_.string();
        env["BRENLOW_SVCD"] = bin("brenlow-svcd").string();
        env[kProbeHostVar] = kWebHost;
        for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
        argv.push_back(bin("tessel").string());
        argv.insert(argv.end(), args.begin(), args.end());
        return world_->cl().run(argv, 60s);
    }

    struct Reply {
        int status = 0;  // 0: no HTTP answer
        std::string body;
        // A body that is not JSON becomes null and does not throw. A comparison with kOk then
        // simply fails, and error_of() can still print something.
        json::value value() const {
            json::error_code ec;
            auto v = json::parse(body, ec);
            return ec ? json::value(nullptr) : v;
        }
    };
    // One request to the service API. `auth` empty sends no Authorization header.
    Reply api(const std::string& method, const std::string& path, const std::string& body = {},
              std::vector<std::string> headers = {}, std::optional<std::string> auth = std::nullopt,
              std::chrono::seconds limit = 40s) const {
        std::vector<std::string> argv{"curl", "-s", "--max-time", std::to_string(limit.count()), "-X", method,
                                      "-o",   "-",  "-w",         "\n%{http_code}"};
        // No auth argument means the service's real token; a string is sent as it stands, and an
        // empty one leaves the header out.
        const auto bearer = auth.value_or("Bearer " + token_);
        if (!bearer.empty()) argv.insert(argv.end(), {"-H", "Authorization: " + bearer});
        for (auto& h : headers) argv.insert(argv.end(), {"-H", h});
        if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
        argv.push_back(kApi + path);
        // Ten seconds more than curl's own limit, so curl normally ends first and reports by
        // itself.
        const auto r = world_->cl().run(argv, limit + 10s);
        Reply reply;
        // The status code follows the last newline, so newlines within the body do no harm.
        // Without any newline the status stays 0.
        const auto nl = r.out.rfind('\n');
        if (nl == std::string::npos) return reply;
        reply.body = r.out.substr(0, nl);
        reply.status = std::atoi(r.out.c_str() + nl + 1);
        return reply;
    }
    bool api_answers() const { return api("GET", "/status").status != 0; }
    // Gives the JSON of the answer without the HTTP status; refusals are recognised by their
    // "error" member.
    json::value switch_to(const json::object& config) const {
        return api("POST", "/switch", json::serialize(config)).value();
    }
    json::value status() const { return api("GET", "/status").value(); }
    // Gives "?" when there is no answer or no text under "mode", so a comparison with a mode fails
    // and does not throw.
    std::string mode() const {
        const auto s = status();
        const auto* m = s.is_object() ? s.as_object().if_contains("mode") : nullptr;
        return m && m->is_string() ? std::string(m->as_string()) : "?";
    }

    // A node of the world in the given mode, with the default listener ports and its state
    // file in the service's data folder.
    json::object config(const Backend& backend, std::uint16_t port, const char* mode) const {
        auto c = world_->node_config(backend, port);
        c["mode"] = mode;
        // With the world's own ports taken out, the service falls back to its defaults, which the
        // tests address as 7890 for HTTP and 7891 for SOCKS5.
        c.erase("proxy_port");
        c.erase("socks_port");
        c["fakeip_state_path"] = (programdata_ / "Brenlow" / "fakeip-state.json").string();
        return c;
    }

    bool tun_routes() const {
        const auto table = world_->routes();
        // The two halves together cover the whole IPv4 space, and as /1 prefixes they win over a
        // default route without replacing it. With only one of them half of the addresses would
        // bypass the adapter, so both must be there.
        return table.find("0.0.0.0/1 dev Ovra") != std::string::npos &&
               table.find("128.0.0.0/1 dev Ovra") != std::string::npos;
    }
    // The page through the adapter (no proxy), by name.
    TunWorld::Reply through_adapter() const {
        // No -x option, so the connection follows the routing table.
        return world_->curl({fmt::format("http://{}/page.txt", kWebHost)});
    }

    std::string service_log() const { return read_file(programdata_ / "Brenlow" / "service.log"); }
    // The warning and error lines of a log, which say why a request failed.
    static std::string warnings(const std::string& log) {
        std::string out;
        for (const auto& line : lines_of(log))
            if (line.find(" WARN ") != std::string::npos || line.find(" ERR") != std::string::npos) out += line + "\n";
        return out;
    }
    int log_count(const std::string& message) const {
        int n = 0;
        for (const auto& line : lines_of(service_log())) {
            // "<secs> pid=<pid> <message>"
            const auto sp = line.find(' ', line.find(' ') + 1);
            n += sp != std::string::npos && line.substr(sp + 1) == message;
        }
        return n;
    }
    // The processes in the client namespace whose command line holds one of `marks`.
    std::vector<std::pair<pid_t, std::string>> processes_with(std::initializer_list<const char*> marks) const {
        auto found = world_->cl().processes();
        // Matches on any part of the command line. "tessel --service" does not match the
        // short-lived --install-service and --uninstall-service calls.
        std::erase_if(found, [&](const auto& p) {
            return std::none_of(marks.begin(), marks.end(),
                                [&](const char* mark) { return p.second.find(mark) != std::string::npos; });
        });
        return found;
    }
    pid_t service_pid() const {
        // 0 when the service is not running, otherwise the first match.
        const auto found = processes_with({"tessel --service"});
        return found.empty() ? 0 : found.front().first;
    }
    // The service and its supervisor, as text; empty when neither runs.
    std::string service_processes() const {
        std::string out;
        for (const auto& [pid, cmd] : processes_with({"tessel --service", "brenlow-svcd"}))
            out += std::to_string(pid) + " " + cmd + "\n";
        return out;
    }

    // Borrowed from the shelf between take() in SetUp and give_back() in TearDown.
    TunWorld* world_ = nullptr;
    fs::path programdata_, localappdata_;
    std::string small_, token_, baseline_routes_, baseline_resolv_;
};

// Compared as a whole JSON value, so an answer with any further member is not equal to it.
const json::value kOk = json::parse(R"({"ok":true})");

// Falls back to the whole value as text, so that a message about an unexpected answer is not
// empty.
std::string error_of(const json::value& v) {
    const auto* e = v.is_object() ? v.as_object().if_contains("error") : nullptr;
    return e && e->is_string() ? std::string(e->as_string()) : json::serialize(v);
}

TEST_F(ServicePipelineTest, ProxyModeCarriesHttpAndSocks5ThroughEachKindOfNode) {
    struct Case {
        const Backend* backend;
        std::uint16_t port;
    };
    // There is no stop between the cases: the second and third switch replace a running proxy
    // session with one over a different protocol.
    for (const auto& c : {Case{&kNative, kNodePort}, Case{&kMorph, kMorphAPort}, Case{&kAnyTls, kSecondNodePort}}) {
        SCOPED_TRACE(c.backend->name);
        ASSERT_EQ(switch_to(config(*c.backend, c.port, "proxy")), kOk);
        const auto s = status().as_object();
        EXPECT_EQ(s.at("mode"), "proxy");
        EXPECT_EQ(s.at("node"), json::value(fmt::format("{}:{}", kUpIp, c.port)));
        EXPECT_EQ(s.at("http_port"), 7890);
        EXPECT_EQ(s.at("socks5_port"), 7891);
        const auto url = fmt::format("http://{}/page.txt", kWebHost);
        // The same page through the HTTP and the SOCKS5 listener. Both leave the name to the
        // proxy, so it is resolved beyond curl.
        for (const auto& via : {std::vector<std::string>{"-x", "http://127.0.0.1:7890", url},
                                std::vector<std::string>{"--socks5-hostname", "127.0.0.1:7891", url}}) {
            SCOPED_TRACE(via[0]);
            const auto r = world_->curl(via);
            ASSERT_EQ(r.code, 0) << r.error;
            EXPECT_EQ(r.status, 200);
            EXPECT_TRUE(r.body == world_->page()) << r.body.size() << " bytes";
            const auto log = world_->access_log();
            ASSERT_FALSE(log.empty());
            // A correct page alone would also come from a direct connection. The address in
            // nginx's log shows who really asked for it.
            EXPECT_TRUE(through_node(log.back())) << log.back();
        }
    }
    // Proxy mode must leave the routing table without the adapter's routes.
    EXPECT_FALSE(tun_routes()) << world_->routes();
}

TEST_F(ServicePipelineTest, SameModeSwitchUnderLoadFailsNoRequest) {
    struct Case {
        const char* name;
        const Backend* backend;
        std::uint16_t a, b;
        const char* mode;
    };
    const Case cases[] = {
        {"ovra2 proxy", &kNative, kNodePort, kOvra2BPort, "proxy"},
        {"morph proxy", &kMorph, kMorphAPort, kMorphBPort, "proxy"},
        {"ovra2 tun", &kNative, kNodePort, kOvra2BPort, "tun"},
        {"morph tun", &kMorph, kMorphAPort, kMorphBPort, "tun"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case begins from idle, so what the previous one left running has no part in it.
        ASSERT_EQ(api("POST", "/stop").value(), kOk);
        ASSERT_EQ(switch_to(config(*c.backend, c.a, c.mode)), kOk);
        const bool proxy = std::string_view(c.mode) == "proxy";
        // Sums the requests for all targets on the second ovra2 node. Only growth is of interest,
        // since the node keeps counting across the tests that share the world.
        const auto b_requests = [&] {
            std::uint64_t seen = 0;
            for (const auto& [listener, counters] : world_->ovra2_status(kOvra2BStatusPort))
                if (const auto* hosts = counters.as_object().if_contains("target_hosts"))
                    for (const auto& [target, n] : hosts->as_object()) seen += n.to_number<std::uint64_t>();
            return seen;
        };
        // The Morph nodes are not asked for counters, so their cases go by the absence of failures
        // and the node shown in the status.
        const auto b_before = c.backend == &kNative ? b_requests() : 0;
        LoadClient load(world_->cl(), proxy, small_.size());
        std::this_thread::sleep_for(300ms);
        // There, back and there again, so the first node is also returned to after it has been
        // left. The pauses let requests run on each node between the switches.
        for (const auto port : {c.b, c.a, c.b}) {
            const auto reply = switch_to(config(*c.backend, port, c.mode));
            ASSERT_EQ(reply, kOk) << "to port " << port << ": " << error_of(reply);
            ASSERT_EQ(status().as_object().at("node"), json::value(fmt::format("{}:{}", kUpIp, port)));
            std::this_thread::sleep_for(300ms);
        }
        // At one request every 20 ms the four pauses of 300 ms have room for about 60 requests, so
        // 21 are normally reached by now. The extra time is for a slow machine.
        load.run_until_ok(21, 20s);
        // Stopped before the results are read, so the request that was under way during the last
        // switch is counted too.
        load.stop();
        EXPECT_GT(load.ok(), 20u);
        const auto failures = load.failures();
        EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front() << "\n"
                                      << warnings(service_log());
        if (c.backend == &kNative) {
            // The second node carried requests of its own once it was switched to.
            EXPECT_GT(b_requests(), b_before) << json::serialize(world_->ovra2_status(kOvra2BStatusPort));
        }
    }
}

TEST_F(ServicePipelineTest, HotSwitchToTunAndBackKeepsTheListenersAndRestoresTheRoutes) {
    ASSERT_EQ(switch_to(config(kNative, kNodePort, "proxy")), kOk);
    // The small page through the HTTP listener. It is asked before, during and after TUN mode, to
    // show that the listener works through both changes of mode.
    const auto proxied = [&] {
        const auto r = world_->curl({"-x", "http://127.0.0.1:7890", fmt::format("http://{}/{}", kWebHost, kSmall)});
        return r.code == 0 && r.status == 200 && r.body == small_;
    };
    ASSERT_TRUE(proxied());

    const auto to_tun = switch_to(config(kNative, kNodePort, "tun"));
    ASSERT_EQ(to_tun, kOk) << error_of(to_tun);
    EXPECT_EQ(mode(), "tun");
    EXPECT_TRUE(tun_routes()) << world_->routes();
    // The adapter's routes being there does not prove that they carry anything, so the page is
    // fetched through them and nginx's log is checked for the node's address.
    const auto r = through_adapter();
    ASSERT_EQ(r.code, 0) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == world_->page()) << r.body.size() << " bytes";
    EXPECT_TRUE(through_node(world_->access_log().back())) << world_->access_log().back();
    EXPECT_TRUE(proxied()) << "the listeners stopped with the mode change";

    const auto to_proxy = switch_to(config(kNative, kNodePort, "proxy"));
    ASSERT_EQ(to_proxy, kOk) << error_of(to_proxy);
    EXPECT_EQ(mode(), "proxy");
    // The whole table has to equal the one from before the install, so a leftover route of any
    // kind fails this. It may take up to 5 s.
    EXPECT_TRUE(eventually([&] { return world_->routes() == baseline_routes_; }, 5s))
        << "before:\n" << baseline_routes_ << "after:\n" << world_->routes();
    EXPECT_EQ(world_->resolv_conf(), baseline_resolv_);
    EXPECT_TRUE(proxied());
}

TEST_F(ServicePipelineTest, NodeThatFailsItsProbeLeavesTheOldEgressCarrying) {
    ASSERT_EQ(switch_to(config(kNative, kNodePort, "tun")), kOk);
    const auto before = through_adapter();
    ASSERT_EQ(before.status, 200) << before.error;

    // Nothing listens on this port, so the connection is refused and the new node cannot pass its
    // probe.
    const auto reply = switch_to(config(kNative, kRefusedPort, "tun"));
    const auto err = error_of(reply);
    // Only the fixed beginning and end are compared; the reason between them depends on how the
    // probe failed.
    EXPECT_TRUE(err.starts_with("TUN egress probe failed before swap: ")) << err;
    EXPECT_TRUE(err.ends_with(" old_egress_retained=true")) << err;

    const auto s = status().as_object();
    EXPECT_EQ(s.at("mode"), "tun");
    // The status must still name the old node, and the requests below show that it still carries
    // the traffic.
    EXPECT_EQ(s.at("node"), json::value(fmt::format("{}:{}", kUpIp, kNodePort)));
    const auto r = through_adapter();
    ASSERT_EQ(r.code, 0) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == world_->page());
    EXPECT_TRUE(tun_routes());
}

TEST_F(ServicePipelineTest, StopTearsThePipelineDownAndRepliesOk) {
    // A stop with nothing to stop is a success; the same is asked again at the end, after a real
    // session.
    EXPECT_EQ(api("POST", "/stop").value(), kOk) << "without a session";
    ASSERT_EQ(switch_to(config(kNative, kNodePort, "tun")), kOk);
    ASSERT_TRUE(tun_routes());

    EXPECT_EQ(api("POST", "/stop").value(), kOk);
    EXPECT_EQ(mode(), "idle");
    EXPECT_TRUE(eventually([&] { return world_->routes() == baseline_routes_; }, 5s))
        << "before:\n" << baseline_routes_ << "after:\n" << world_->routes();
    EXPECT_EQ(world_->resolv_conf(), baseline_resolv_);
    const auto r = world_->curl({"-x", "http://127.0.0.1:7890", fmt::format("http://{}/{}", kWebHost, kSmall)});
    // curl has to fail to connect. A status such as 502 would mean that something still listens on
    // the port.
    EXPECT_NE(r.code, 0) << "the HTTP listener outlived the session";
    EXPECT_EQ(api("POST", "/stop").value(), kOk) << "a second stop";
    // One entry means that the same process served the whole test: an ordinary stop ends the
    // session and not the service.
    EXPECT_EQ(log_count("service_main entered"), 1) << service_log();
}

TEST_F(ServicePipelineTest, StopBehindAHangingSwitchRestartsTheServiceAndLeavesNoRoute) {
    ASSERT_EQ(switch_to(config(kNative, kNodePort, "tun")), kOk);
    ASSERT_TRUE(tun_routes());
    // Kept to recognise this process later, in the kernel's events and in the status history, once
    // another has taken its place.
    const pid_t first = service_pid();
    ASSERT_GT(first, 0);

    // A node that accepts and never answers: the switch's probe holds the session for its whole budget.
    auto silent = world_->up().spawn(
        {"python3", "-c",
         fmt::format("import socket,time\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                     "s.bind(('{}',{}))\ns.listen(64)\nprint('up',flush=True)\ntime.sleep(600)",
                     kUpIp, kSilentPort)});
    // The script prints this after listen(). From then on the kernel completes connections by
    // itself, and no byte ever comes back.
    ASSERT_TRUE(silent.read_line_starting("up", 10s)) << silent.err();
    // Spawned and not sent with api(), which would block until the answer comes; the stop has to
    // be sent while this request is still open.
    auto hanging = world_->cl().spawn({"curl", "-s", "--max-time", "30", "-H", "Authorization: Bearer " + token_, "-H",
                                       "Content-Type: application/json", "--data-binary",
                                       json::serialize(config(kMorph, kSilentPort, "tun")),
                                       std::string(kApi) + "/switch"});
    // statsBusy in the answer is the sign that the switch holds the session. A stop sent earlier
    // could be served in the ordinary way, and the test would not reach the time limit.
    ASSERT_TRUE(eventually(
        [&] {
            const auto s = api("GET", "/stats").value();
            return s.is_object() && s.as_object().contains("statsBusy");
        },
        5s))
        << "the switch never held the session";

    // Subscribed before the stop is sent, since the kernel only reports ends that come after the
    // subscription.
    ExitWatch exits;
    ASSERT_TRUE(exits.available()) << "no process events: " << std::strerror(errno);
    const auto asked = std::chrono::steady_clock::now();
    const auto stop = api("POST", "/stop");
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(stop.status, 200);
    EXPECT_EQ(error_of(stop.value()), "service stop timed out; restarting service process");
    // Shows that the stop waited for the session before it gave up, and did not restart the
    // process at once.
    EXPECT_GE(waited, 3900ms);
    // The answer arrives first and the process ends after it, so the exit is waited for.
    EXPECT_EQ(exits.exit_code(first, 10s), 2);

    EXPECT_TRUE(eventually([&] { return log_count("ERR ABNORMAL SERVICE HTTP_STOP_TIMEOUT_SELF_RESTART") == 1; }, 5s))
        << service_log();
    // A second entry in the log is the restarted process. It must also answer on the API before
    // the test goes on.
    ASSERT_TRUE(eventually([&] { return log_count("service_main entered") == 2 && api_answers(); }, 20s))
        << service_log();
    EXPECT_NE(service_pid(), first);
    // The process that held this request is gone, so curl has to end too.
    EXPECT_TRUE(hanging.wait(30s));

    // It ended without reporting stopped, which is what makes the manager restart it.
    ::setenv("BRENLOW_STATE_DIR", (world_->root() / "state").c_str(), 1);
    // The test opens the service manager in its own process, so BRENLOW_STATE_DIR is set around
    // this part only and removed again before any check that could return.
    auto scm = platform::ServiceManager::open(platform::kScManagerConnect);
    ASSERT_TRUE(scm) << scm.error().text;
    auto svc = scm->open_service("BrenlowCore", platform::kServiceQueryStatus);
    ASSERT_TRUE(svc) << svc.error().text;
    const auto history = svc->status_history();
    ::unsetenv("BRENLOW_STATE_DIR");
    ASSERT_TRUE(history);
    int reports = 0;
    for (const auto& rec : *history)
        if (rec.process_id == static_cast<std::uint32_t>(first)) {
            ++reports;
            EXPECT_NE(rec.status.current_state, platform::kServiceStopped);
        }
    // Without this the loop would pass on a history that does not mention the first process at
    // all.
    EXPECT_GT(reports, 0) << "no report of the first process at all";

    // The restart does not bring the old session back: the new process is idle and the adapter's
    // routes are gone.
    EXPECT_EQ(mode(), "idle");
    EXPECT_TRUE(eventually([&] { return world_->routes() == baseline_routes_; }, 5s))
        << "before:\n" << baseline_routes_ << "after:\n" << world_->routes();
}

TEST_F(ServicePipelineTest, RefusesForeignCallersAndPathsOutsideItsFolders) {
    // 64 hexadecimal digits, which is 32 bytes.
    EXPECT_EQ(token_.size(), 64u);
    EXPECT_TRUE(std::all_of(token_.begin(), token_.end(), [](char ch) { return std::isxdigit(ch); })) << token_;
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        std::optional<std::string> auth;
        int status;
    };
    // A Host header given to curl replaces its own. The rows with std::nullopt send the right
    // token, so their 403 comes from the header alone; the 401 rows leave the headers as they are
    // and change only the authorization.
    const Case cases[] = {
        {"token", {}, std::nullopt, 200},
        {"localhost", {"Host: localhost:53490"}, std::nullopt, 200},
        {"foreign Host", {"Host: example.test:53490"}, std::nullopt, 403},
        {"Host on another port", {"Host: 127.0.0.1:80"}, std::nullopt, 403},
        {"Origin", {"Origin: http://127.0.0.1:53490"}, std::nullopt, 403},
        {"no token", {}, "", 401},
        {"wrong token", {}, "Bearer " + std::string(64, '0'), 401},
        {"not bearer", {}, "Basic " + token_, 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(api("GET", "/status", {}, c.headers, c.auth).status, c.status);
    }
    // The same config that is accepted with a token further down, so the missing header is the
    // only reason for the refusal. The mode is read afterwards because the status code does not
    // tell whether the switch ran.
    EXPECT_EQ(api("POST", "/switch", json::serialize(config(kNative, kNodePort, "proxy")), {}, "").status, 401);
    EXPECT_EQ(mode(), "idle") << "a refused switch ran";

    // Rule sets are read only below the work folder, as written; the data folder is no place
    // to read from.
    struct PathCase {
        const char* member;
        fs::path path;
    };
    // A file outside both folders, a path that starts below the work folder and leaves it through
    // "..", ending up beside localappdata, and a file in the service's own data folder. Each is
    // put into an otherwise valid config.
    const PathCase paths[] = {
        {"geosite_srs_path", "/etc/passwd"},
        {"geoip_srs_path", localappdata_ / "Brenlow" / ".." / ".." / "geoip.srs"},
        {"geosite_srs_path", programdata_ / "Brenlow" / "api-token"},
    };
    for (const auto& p : paths) {
        SCOPED_TRACE(p.path.string());
        auto c = config(kNative, kNodePort, "proxy");
        c[p.member] = p.path.string();
        const auto err = error_of(switch_to(c));
        // The message has to name the member, which ties the refusal to the path and not to some
        // other part of the config.
        EXPECT_NE(err.find(p.member), std::string::npos) << err;
        EXPECT_EQ(mode(), "idle");
    }
    // Whatever state file a request names, the service keeps its own.
    auto elsewhere = config(kNative, kNodePort, "proxy");
    // This one is not refused: the switch succeeds, and the checks after the stop show that the
    // state file lies in the data folder and not at the place named here.
    elsewhere["fakeip_state_path"] = (world_->root() / "fakeip-state.json").string();
    EXPECT_EQ(switch_to(elsewhere), kOk);
    EXPECT_EQ(mode(), "proxy");
    EXPECT_EQ(api("POST", "/stop").value(), kOk);
    EXPECT_FALSE(fs::exists(world_->root() / "fakeip-state.json"));
    EXPECT_TRUE(fs::exists(programdata_ / "Brenlow" / "fakeip-state.json"));
}

}  // namespace
