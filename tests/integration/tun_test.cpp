// tessel's TUN mode end to end over TCP and the names tessel answers, in the world of
// tun_world.hpp.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/byte_stream.hpp"
#include "support/netns.hpp"
#include "tun_world.hpp"

using namespace std::chrono_literals;
using namespace tun_world;
using testing_support::Leg;
using testing_support::NetNs;

namespace {

const Backend kBackends[] = {
    kNative,
    {"ovra2_carrier_tls", Protocol::Ovra2, "carrier_tls"},
    {"anytls", Protocol::AnyTls, ""},
    {"morph", Protocol::Morph, ""},
};

// A TCP socket made inside `ns` and connected to ip:port, or -1 with errno. The limit bounds the
// connect and every later read and write.
int connect_from(const NetNs& ns, const char* ip, std::uint16_t port, std::chrono::seconds limit = 60s) {
    return testing_support::inside(ns, [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        testing_support::set_io_limit(fd, limit);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, ip, &sa.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return -1;
        }
        return fd;
    });
}

// A listener inside `ns` on ip with a port of the system's choice.
std::pair<int, std::uint16_t> listen_in(const NetNs& ns, const char* ip) {
    return testing_support::inside(ns, [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip, &sa.sin_addr);
        socklen_t len = sizeof sa;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            throw std::runtime_error(std::string("listener: ") + std::strerror(errno));
        return std::pair{fd, ntohs(sa.sin_port)};
    });
}

int accept_within(int listener, std::chrono::milliseconds limit) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) testing_support::set_io_limit(fd, 60s);
    return fd;
}

std::string read_to_end(int fd) {
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

bool send_text(int fd, std::string_view text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// A request written on a raw connection, after which the client shuts its sending side: the
// whole response must still arrive, up to the server's close. The server is our own (nginx
// itself drops a response once it sees the client's end), and answers once it has the request,
// whether or not the end of sending reached it.
void expect_half_closed_request_answered(const TunWorld& w, const char* ip) {
    constexpr std::string_view kRequest = "GET /big.bin HTTP/1.0\r\n\r\n";
    const auto [listener, port] = listen_in(w.up(), ip);
    std::string request;
    std::thread server([&, listener = listener] {
        const int fd = accept_within(listener, 30s);
        if (fd < 0) return;
        char buf[256];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        if (request.find("\r\n\r\n") != std::string::npos) (void)send_text(fd, w.big());
        ::close(fd);
    });
    const int fd = connect_from(w.cl(), ip, port);
    std::string response;
    if (fd >= 0) {
        EXPECT_TRUE(send_text(fd, kRequest));
        EXPECT_EQ(::shutdown(fd, SHUT_WR), 0);
        response = read_to_end(fd);
        ::close(fd);
    }
    server.join();
    ::close(listener);
    ASSERT_GE(fd, 0) << "connect failed";
    EXPECT_EQ(request, kRequest);
    EXPECT_EQ(response.size(), w.big().size());
    EXPECT_TRUE(response == w.big()) << "the response arrived altered";
}

// 64 MiB each way at once over one connection to a server in the upstream.
void expect_bulk_both_ways(const TunWorld& w, const char* ip) {
    constexpr std::uint64_t kTotal = 64ull << 20;
    constexpr std::uint64_t kUpSeed = 0x5eed0001, kDownSeed = 0x5eed0002;
    const auto [listener, port] = listen_in(w.up(), ip);
    Leg server_in, server_out;
    ssize_t server_end = -1;
    std::thread server([&, listener = listener] {
        const int fd = accept_within(listener, 30s);
        if (fd < 0) {
            server_in.error = "no connection reached the server";
            return;
        }
        std::thread sender([&] { server_out = testing_support::send_pattern(fd, kDownSeed, kTotal); });
        server_in = testing_support::receive_exactly(fd, kTotal);
        std::uint8_t extra = 0;
        if (server_in.bytes == kTotal) server_end = ::recv(fd, &extra, 1, 0);
        sender.join();
        ::close(fd);
    });

    const auto start = std::chrono::steady_clock::now();
    const int client = connect_from(w.cl(), ip, port);
    Leg client_out, client_in;
    if (client >= 0) {
        std::thread sender([&] {
            client_out = testing_support::send_pattern(client, kUpSeed, kTotal);
            ::shutdown(client, SHUT_WR);
        });
        client_in = testing_support::receive_exactly(client, kTotal);
        sender.join();
    }
    server.join();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    std::uint8_t extra = 0;
    const ssize_t after = client >= 0 && client_in.bytes == kTotal ? ::recv(client, &extra, 1, 0) : -1;
    if (client >= 0) ::close(client);
    ::close(listener);

    ASSERT_GE(client, 0) << "connect failed";
    EXPECT_EQ(client_out.error, "");
    EXPECT_EQ(server_out.error, "");
    EXPECT_EQ(server_in.bytes, kTotal) << server_in.error;
    EXPECT_EQ(client_in.bytes, kTotal) << client_in.error;
    EXPECT_EQ(server_in.digest, testing_support::pattern_digest(kUpSeed, kTotal)) << "upload arrived altered";
    EXPECT_EQ(client_in.digest, testing_support::pattern_digest(kDownSeed, kTotal)) << "download arrived altered";
    EXPECT_EQ(server_end, 0) << "the client's end of sending did not reach the server";
    EXPECT_EQ(after, 0) << "expected the end of the stream after the download";
    std::cout << "[ bulk     ] " << w.backend().name << " to " << ip << ": 2 x 64 MiB in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms\n";
}

// An echo server in the upstream and one connection to it from the client.
class EchoConnection {
  public:
    EchoConnection(const TunWorld& w, const char* ip) {
        const auto [listener, port] = listen_in(w.up(), ip);
        listener_ = listener;
        server_ = std::thread([listener = listener] {
            const int fd = accept_within(listener, 30s);
            if (fd < 0) return;
            char buf[256];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
                if (::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
            ::close(fd);
        });
        fd_ = connect_from(w.cl(), ip, port);
    }
    ~EchoConnection() {
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_WR);
            ::close(fd_);
        } else {
            ::shutdown(listener_, SHUT_RDWR);  // the server's accept gives up
        }
        server_.join();
        ::close(listener_);
    }
    EchoConnection(const EchoConnection&) = delete;
    EchoConnection& operator=(const EchoConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    // What came back for `text`, or why nothing did.
    std::string echo(std::string_view text) const {
        if (!send_text(fd_, text)) return std::string("send failed");
        std::string got(text.size(), '\0');
        for (std::size_t off = 0; off < got.size();) {
            const ssize_t n = ::recv(fd_, got.data() + off, got.size() - off, 0);
            if (n <= 0) return std::string(n == 0 ? "end of stream" : std::strerror(errno));
            off += static_cast<std::size_t>(n);
        }
        return got;
    }

  private:
    int listener_ = -1;
    int fd_ = -1;
    std::thread server_;
};

// The namespaces with tessel running, over the native ovra2 carrier unless a test says otherwise.
// The tests of a backend share one world: each looks at what its own requests changed.
class TunRunningTest : public ::testing::Test {
  protected:
    virtual Backend backend() const { return kNative; }
    void SetUp() override {
        SKIP_WITHOUT_NAMESPACES();
        ASSERT_NO_FATAL_FAILURE(WorldShelf::instance().take(backend(), {}, true, world_));
    }
    void TearDown() override { WorldShelf::instance().give_back(world_, HasFailure()); }
    TunWorld* world_ = nullptr;
};

class TunNodeTest : public TunRunningTest, public ::testing::WithParamInterface<Backend> {
  protected:
    Backend backend() const override { return GetParam(); }
};

TEST_P(TunNodeTest, CurlByNameAndByAddressGoesThroughTheNode) {
    auto& w = *world_;
    const struct {
        const char* name;
        std::string url;
        std::string target;  // as the node is asked for it
    } cases[] = {
        {"http by name", fmt::format("http://{}/page.txt", kWebHost), fmt::format("{}:80", kWebHost)},
        {"https by name", fmt::format("https://{}/page.txt", kWebHost), fmt::format("{}:443", kWebHost)},
        {"http by address", fmt::format("http://{}/page.txt", kWebIp), ""},
        {"https by address", fmt::format("https://{}/page.txt", kWebIp), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = w.stats();
        auto targets_before = w.node_targets();
        const auto requests_before = w.node_requests();
        const auto log_before = w.access_log().size();
        const auto reply = w.curl({c.url});
        EXPECT_EQ(reply.status, 200) << reply.error;
        EXPECT_TRUE(reply.body == w.page()) << "body of " << reply.body.size() << " bytes";
        const auto after = w.stats();
        EXPECT_GT(TunWorld::stat(after, "routeProxy"), TunWorld::stat(before, "routeProxy"));
        EXPECT_EQ(TunWorld::stat(after, "routeDirect"), TunWorld::stat(before, "routeDirect"));
        if (auto targets = w.node_targets()) {
            if (!c.target.empty()) {
                EXPECT_EQ((*targets)[c.target], (*targets_before)[c.target] + 1) << "node not asked for " << c.target;
            }
            EXPECT_EQ(w.node_requests(), requests_before + 1);
        }
        const auto log = w.access_log();
        ASSERT_EQ(log.size(), log_before + 1);
        EXPECT_FALSE(log.back().starts_with(std::string(kClientIp) + " "))
            << "the request reached nginx from the client itself: " << log.back();
    }
}

TEST_P(TunNodeTest, HalfClosedRequestGetsItsWholeResponse) {
    const auto before = world_->stats();
    expect_half_closed_request_answered(*world_, kWebIp);
    EXPECT_EQ(TunWorld::stat(world_->stats(), "routeProxy"), TunWorld::stat(before, "routeProxy") + 1);
}

INSTANTIATE_TEST_SUITE_P(Nodes, TunNodeTest, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<Backend>& info) { return std::string(info.param.name); });

// Routing by the rules, on the native ovra2 carrier: Direct, Reject, the names tessel answers,
// and the connection-level behaviours both through the node and Direct.
using TunRoutingTest = TunRunningTest;

TEST_F(TunRoutingTest, TesselAnswersNamesByTheirRoute) {
    const struct {
        const char* name;
        const char* type;
        const char* status;
        std::string answer;  // "fake": one address in 198.18.0.0/16
    } cases[] = {
        {kWebHost, "A", "NOERROR", "fake"},
        {"other.web.test", "A", "NOERROR", "fake"},
        {kDirectHost, "A", "NOERROR", kDirectIp},
        {kRejectHost, "A", "NXDOMAIN", ""},
        {kWebHost, "AAAA", "NOERROR", ""},
        {kDirectHost, "AAAA", "NOERROR", ""},
    };
    const std::regex status_re(R"(status: ([A-Z]+))");
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.type, c.name));
        const auto r = world_->cl().run(
            {"dig", "+time=5", "+tries=2", "+noall", "+comments", "+answer", std::string("@") + kTunDns, c.name, c.type});
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, status_re)) << r.out << r.err;
        EXPECT_EQ(m[1].str(), c.status) << r.out;
        std::vector<std::string> answers;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line[0] != ';') answers.push_back(line.substr(line.find_last_of(" \t") + 1));
        if (c.answer.empty()) {
            EXPECT_TRUE(answers.empty()) << r.out;
        } else if (c.answer == "fake") {
            ASSERT_EQ(answers.size(), 1u) << r.out;
            EXPECT_TRUE(answers[0].starts_with("198.18.")) << answers[0];
        } else {
            EXPECT_EQ(answers, std::vector<std::string>{c.answer}) << r.out;
        }
    }
}

TEST_F(TunRoutingTest, DirectNamesBypassTheNodeAndRejectedOnesReachNothing) {
    auto& w = *world_;
    const struct {
        const char* name;
        std::vector<std::string> args;
    } direct[] = {
        {"http by name", {fmt::format("http://{}/page.txt", kDirectHost)}},
        {"https by name", {fmt::format("https://{}/page.txt", kDirectHost)}},
        {"http by address", {fmt::format("http://{}/page.txt", kDirectIp)}},
    };
    for (const auto& c : direct) {
        SCOPED_TRACE(c.name);
        const auto before = w.stats();
        const auto requests_before = w.node_requests();
        const auto log_before = w.access_log().size();
        const auto reply = w.curl(c.args);
        EXPECT_EQ(reply.status, 200) << reply.error;
        EXPECT_TRUE(reply.body == w.page()) << "body of " << reply.body.size() << " bytes";
        const auto after = w.stats();
        EXPECT_GT(TunWorld::stat(after, "routeDirect"), TunWorld::stat(before, "routeDirect"));
        EXPECT_EQ(TunWorld::stat(after, "routeProxy"), TunWorld::stat(before, "routeProxy"));
        EXPECT_EQ(w.node_requests(), requests_before) << "a Direct request went to the node";
        const auto log = w.access_log();
        ASSERT_EQ(log.size(), log_before + 1);
        EXPECT_TRUE(log.back().starts_with(std::string(kClientIp) + " "))
            << "a Direct request reached nginx from elsewhere than the client: " << log.back();
    }

    const struct {
        const char* name;
        std::vector<std::string> args;
    } rejected[] = {
        {"by name", {fmt::format("http://{}/page.txt", kRejectHost)}},
        {"by address", {fmt::format("http://{}/page.txt", kRejectIp)}},
        {"tls by address", {fmt::format("https://{}/page.txt", kRejectIp)}},
    };
    for (const auto& c : rejected) {
        SCOPED_TRACE(c.name);
        const auto requests_before = w.node_requests();
        const auto log_before = w.access_log().size();
        const auto reply = w.curl(c.args);
        EXPECT_NE(reply.code, 0) << "curl succeeded: " << reply.status;
        EXPECT_EQ(w.node_requests(), requests_before);
        EXPECT_EQ(w.access_log().size(), log_before) << "a rejected request reached nginx";
    }
    EXPECT_GE(TunWorld::stat(w.stats(), "routeReject"), 2u);
}

TEST_F(TunRoutingTest, HalfClosedDirectRequestGetsItsWholeResponse) {
    const auto before = world_->stats();
    expect_half_closed_request_answered(*world_, kDirectIp);
    EXPECT_EQ(TunWorld::stat(world_->stats(), "routeDirect"), TunWorld::stat(before, "routeDirect") + 1);
}

TEST_F(TunRoutingTest, BulkBothWaysAtOnceThroughTheNodeAndDirect) {
    const auto before = world_->stats();
    for (const char* ip : {kWebIp, kDirectIp}) {
        SCOPED_TRACE(ip);
        expect_bulk_both_ways(*world_, ip);
    }
    const auto after = world_->stats();
    EXPECT_EQ(TunWorld::stat(after, "routeProxy"), TunWorld::stat(before, "routeProxy") + 1);
    EXPECT_EQ(TunWorld::stat(after, "routeDirect"), TunWorld::stat(before, "routeDirect") + 1);
}

// Echo connections, through the node and Direct, that stay silent past the NAT idle limit and
// through the sweeps after it, then carry data again. Both wait out the same pause.
TEST_F(TunRoutingTest, IdleConnectionOutlivesTheNatSweep) {
    EchoConnection proxied(*world_, kWebIp), direct(*world_, kDirectIp);
    ASSERT_TRUE(proxied.connected()) << "connect failed";
    ASSERT_TRUE(direct.connected()) << "connect failed";
    for (const auto* c : {&proxied, &direct})
        EXPECT_EQ(c->echo("before the pause"), "before the pause");
    // The limit, and two sweeps after it: a sweep that drops a held entry has run by then.
    std::this_thread::sleep_for(kNatIdle * 2 + kNatSweep * 2);
    EXPECT_EQ(proxied.echo("after the pause"), "after the pause") << "through the node";
    EXPECT_EQ(direct.echo("after the pause"), "after the pause") << "Direct";
}

// What tessel does to the client's routes and resolver, and that it all comes back.
class TunLifecycleTest : public ::testing::Test {
  protected:
    // A world without tessel, shared while each test leaves it as it found it.
    void SetUp() override {
        SKIP_WITHOUT_NAMESPACES();
        ASSERT_NO_FATAL_FAILURE(WorldShelf::instance().take(kNative, {}, false, world_));
        routes_ = world_->routes();
        resolv_ = world_->resolv_conf();
    }
    void TearDown() override { WorldShelf::instance().give_back(world_, HasFailure()); }

    void expect_original_state(const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(world_->routes(), routes_);
        EXPECT_EQ(world_->resolv_conf(), resolv_);
    }

    // While it runs: the split routes and the peer route on the adapter, the bypass routes on
    // the physical interface, the resolver pointed at the adapter, and the other interface's
    // routes as they were.
    void expect_running_state() {
        const auto table = world_->routes();
        for (const char* want : {"0.0.0.0/1 dev Ovra", "128.0.0.0/1 dev Ovra", "172.19.0.2 dev Ovra",
                                 "198.51.100.1 via 198.51.100.1 dev eth0", "10.0.0.0/8 dev lan0",
                                 "192.0.2.0/24 via 10.0.0.254 dev lan0", "default via 198.51.100.1 dev eth0"})
            EXPECT_NE(table.find(want), std::string::npos) << "no \"" << want << "\" in\n" << table;
        EXPECT_EQ(table.find("10.0.0.0/8 via"), std::string::npos) << "a second 10.0.0.0/8 route:\n" << table;
        EXPECT_NE(world_->resolv_conf().find(std::string("nameserver ") + kTunDns), std::string::npos)
            << world_->resolv_conf();
        const auto reply = world_->curl({fmt::format("http://{}/page.txt", kWebHost)});
        EXPECT_EQ(reply.status, 200) << reply.error;
    }

    TunWorld* world_ = nullptr;
    std::string routes_, resolv_;
};

TEST_F(TunLifecycleTest, EachStopSignalRestoresRoutesAndResolver) {
    // Ctrl+C, a stop by the system, and a closed terminal.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(::strsignal(sig));
        ASSERT_NO_FATAL_FAILURE(world_->start_tessel());
        expect_running_state();
        world_->tessel().signal(sig);
        const auto status = world_->tessel().wait(30s);
        ASSERT_TRUE(status) << "tessel did not stop";
        EXPECT_TRUE(status->exited && status->code == 0) << (status->exited ? "exit " : "signal ") << status->code;
        EXPECT_NE(world_->tessel().out().find("INFO Routes cleaned up"), std::string::npos);
        world_->tessel() = testing_support::Process();
        expect_original_state("after the stop");
    }
}

TEST_F(TunLifecycleTest, FailedStartLeavesNothingBehind) {
    // A split route of another program on another interface, with the lowest metric: the
    // engine's own split route cannot take precedence over it, so the start fails after the
    // address, MTU, peer route and resolver were changed. A server name nobody can resolve ends
    // the start before anything is changed. Either way the machine is as it was, the other
    // program's route included.
    world_->cl().must({"ip", "route", "add", "0.0.0.0/1", "dev", "lan0", "metric", "0"});
    routes_ = world_->routes();
    const struct {
        const char* name;
        const char* server;  // empty: the world's own node
        const char* line;
    } cases[] = {
        {"split route in the way", "", "ERROR TUN engine: CreateIpForwardEntry2 dest=0.0.0.0/1 failed: "},
        {"unresolvable server", "unknown-node.test", "ERROR "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = world_->tessel_config();
        if (*c.server) config["server"] = c.server;
        auto tessel = world_->spawn_tessel(config);
        const auto status = tessel.wait(60s);
        ASSERT_TRUE(status) << "tessel kept running: " << tessel.out();
        EXPECT_TRUE(status->exited && status->code != 0) << "exit " << status->code;
        EXPECT_NE(tessel.out().find(c.line), std::string::npos) << tessel.out();
        EXPECT_EQ(tessel.err().find("Sanitizer"), std::string::npos) << tessel.err();
        expect_original_state("after the failed start");
    }
    // The world goes on to the next test as it was built.
    world_->cl().must({"ip", "route", "del", "0.0.0.0/1", "dev", "lan0", "metric", "0"});
}

TEST_F(TunLifecycleTest, RestartAfterKillRemovesTheLeftoversAndRestoresOnStop) {
    ASSERT_NO_FATAL_FAILURE(world_->start_tessel());
    const auto running_table = world_->routes();
    world_->tessel().kill();
    // The killed run left its bypass routes and the resolver change behind.
    EXPECT_NE(world_->routes(), routes_);
    EXPECT_NE(world_->resolv_conf(), resolv_);

    ASSERT_NO_FATAL_FAILURE(world_->start_tessel());
    expect_running_state();
    EXPECT_EQ(world_->routes(), running_table) << "the restart did not start from the original table";
    world_->stop_tessel();
    expect_original_state("after the restart's SIGINT");
}

TEST_F(TunLifecycleTest, AProxyModeStartUndoesWhatAKilledTunRunLeft) {
    ASSERT_NO_FATAL_FAILURE(world_->start_tessel());
    world_->tessel().kill();
    ASSERT_NE(world_->resolv_conf(), resolv_);

    auto config = world_->tessel_config();
    config["mode"] = "proxy";
    world_->tessel() = world_->spawn_tessel(config);
    ASSERT_TRUE(world_->tessel().read_line_starting("API:", 30s)) << world_->tessel().out();
    expect_original_state("while the proxy-mode run serves");
    world_->stop_tessel();
    expect_original_state("after it stopped");
}

// A run that cannot accept any more (its descriptors are used up and the system grants no more)
// ends through the console's shutdown, with a failure status: never on without its routes.
TEST_F(TunLifecycleTest, AnEngineThatCannotAcceptEndsTheRunThroughItsShutdown) {
    constexpr int kDescriptors = 160;
    const auto [target, port] = listen_in(world_->up(), kWebIp);
    ::listen(target, 1024);  // the node's connections wait in the queue, held open
    auto path = world_->root() / "tessel.json";
    std::ofstream(path) << boost::json::serialize(world_->tessel_config());
    testing_support::Process::Options opts;
    opts.cwd = world_->root().string();
    opts.env = world_->tessel_env();
    world_->tessel() = world_->cl().spawn({"prlimit", fmt::format("--nofile={}:{}", kDescriptors, kDescriptors),
                                           bin("tessel").string(), "-config", path.string()},
                                          opts);
    ASSERT_TRUE(testing_support::eventually([&] { return world_->tun_up(); }, 30s)) << world_->tessel().out();

    std::vector<int> held;
    std::optional<testing_support::ExitStatus> status;
    for (int i = 0; i < 4 * kDescriptors && !status; ++i) {
        // Once the run has ended its adapter is gone and a connect goes unanswered: a short limit
        // and a look at the process after each failure keep that from costing a minute.
        const int fd = connect_from(world_->cl(), kWebIp, port, 2s);
        if (fd >= 0) held.push_back(fd);
        if (fd < 0 || i % 16 == 15) status = world_->tessel().wait(100ms);
    }
    if (!status) status = world_->tessel().wait(30s);
    for (const int fd : held)
        ::close(fd);
    ::close(target);
    ASSERT_TRUE(status) << "tessel went on after its engine could not accept:\n" << world_->tessel().out();
    EXPECT_TRUE(status->exited && status->code == 1) << "exit " << status->code;
    const auto out = world_->tessel().out();
    EXPECT_NE(out.find("WARN accept: "), std::string::npos) << out << world_->tessel().err();
    EXPECT_NE(out.find("ERROR TUN engine: accept: "), std::string::npos) << out;
    EXPECT_NE(out.find("Pump thread exiting"), std::string::npos) << "the pump kept the adapter";
    EXPECT_NE(out.find("INFO Routes cleaned up"), std::string::npos);
    world_->tessel() = testing_support::Process();
    expect_original_state("after the engine ended");
}

TEST_F(TunLifecycleTest, TheOpenFileLimitIsRaisedToWhatTheSystemAllows) {
    auto path = world_->root() / "tessel.json";
    std::ofstream(path) << boost::json::serialize(world_->tessel_config());
    testing_support::Process::Options opts;
    opts.cwd = world_->root().string();
    opts.env = world_->tessel_env();
    world_->tessel() =
        world_->cl().spawn({"prlimit", "--nofile=256:8192", bin("tessel").string(), "-config", path.string()}, opts);
    ASSERT_TRUE(world_->tessel().read_line_starting("API:", 30s)) << world_->tessel().out();
    const auto limits = read_file(fmt::format("/proc/{}/limits", world_->tessel().pid()));
    EXPECT_TRUE(std::regex_search(limits, std::regex(R"(Max open files\s+8192\s+8192\s)"))) << limits;
    world_->stop_tessel();
}

}  // namespace
