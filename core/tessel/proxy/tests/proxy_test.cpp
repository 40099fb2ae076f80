#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "crypto/digest.hpp"
#include "runtime/runtime.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "tessel/base/own_listeners.hpp"
#include "tessel/dial/tests/proxy_test_support.hpp"
#include "tessel/proxy/proxy.hpp"
#include "tessel/proxy/proxy_route.hpp"
#include "tessel/proxy/socks5_proxy.hpp"

namespace tessel::proxy {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using proxy_testing::Client;
using proxy_testing::LogCapture;
using proxy_testing::random_bytes;
using namespace std::chrono_literals;

std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

bool port_open(std::uint16_t port) {
    return Client(port).connected();
}

// nginx on two loopback ports: "server a" with a 1 MiB file, and "server b". One process with
// no master and no workers, so killing it leaves nothing behind.
class Nginx {
  public:
    Nginx() : dir_(fs::temp_directory_path() / ("brl-proxy-nginx-" + std::to_string(::getpid()))) {
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "a");
        fs::create_directories(dir_ / "b");
        std::ofstream(dir_ / "a" / "index.html") << "server a";
        std::ofstream(dir_ / "b" / "index.html") << "server b";
        file = random_bytes(1 << 20, 7);
        std::ofstream(dir_ / "a" / "file.bin", std::ios::binary) << file;
        port_a = free_port();
        port_b = free_port();
        const std::string d = dir_.string();
        std::ofstream(dir_ / "nginx.conf")
            << "master_process off;\npid " << d << "/nginx.pid;\n"
            << "events { worker_connections 512; }\nhttp {\n access_log off;\n"
            << " client_body_temp_path " << d << "/t1;\n proxy_temp_path " << d << "/t2;\n fastcgi_temp_path "
            << d << "/t3;\n uwsgi_temp_path " << d << "/t4;\n scgi_temp_path " << d << "/t5;\n"
            << " server { listen 127.0.0.1:" << port_a << "; root " << d << "/a; }\n"
            << " server { listen 127.0.0.1:" << port_b << "; root " << d << "/b; }\n}\n";
        process_ = testing_support::Process::spawn(
            {"nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log", "-g", "daemon off;"});
        for (int i = 0; i < 1000 && !(port_open(port_a) && port_open(port_b)); ++i)
            std::this_thread::sleep_for(20ms);
    }
    ~Nginx() {
        process_.kill();
        fs::remove_all(dir_);
    }
    std::string url_a(std::string_view path, std::string_view host = "127.0.0.1") const {
        return fmt::format("http://{}:{}{}", host, port_a, path);
    }

    std::string file;
    std::uint16_t port_a = 0, port_b = 0;

  private:
    fs::path dir_;
    testing_support::Process process_;
};

struct Curl {
    int exit_code = -1;
    std::string code;  // the HTTP status curl saw
    std::string body;
    std::string err;
};

class ProxyListeners : public ::testing::Test {
  protected:
    // The whole suite runs in a namespace of its own: nginx, curl, the listeners and the
    // clients are started from this thread once it is inside.
    static void SetUpTestSuite() {
        if (!testing_support::NetNs::available()) return;
        ns.emplace(testing_support::NetNs::create("proxy"));
        entered.emplace(*ns);
        nginx = new Nginx();
    }
    static void TearDownTestSuite() {
        delete nginx;
        nginx = nullptr;
        entered.reset();
        ns.reset();
    }

    void SetUp() override {
        if (!ns) GTEST_SKIP() << "needs root and network namespaces";
        LogCapture::active();
        ASSERT_TRUE(port_open(nginx->port_a)) << "nginx did not start";
        routers = proxy_testing::router_with({
            {"domain_suffix", "blocked.test", "reject", {}, {}},
            {"domain_exact", "localhost", "direct", {}, {}},
            {"domain_exact", "v6only.test", "direct", {}, {}},
            {"domain_exact", "loop.test", "direct", {}, {}},
        });
        dialers = std::make_shared<DialerSlot>(proxy_testing::refusing_dialer(rt.executor()));
        http_port = start(ProxyKind::Http);
        socks_port = start(ProxyKind::Socks5);
    }

    ProxyEnv env() {
        ProxyEnv e{.dialers = dialers,
                   .routers = *routers,
                   .route_counters = route_counters,
                   .sniff_failures = sniff_failures,
                   .sniff_counters = sniff_counters,
                   .counters = counters,
                   .own = own};
        // A name whose only address is IPv6, as the system resolver here has none; and one that
        // leads back to loopback.
        e.lookup = [](const std::string& name, std::uint16_t port) -> Result<std::vector<tcp::endpoint>> {
            if (name == "v6only.test")
                return std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::make_address_v6("::1"), 80)};
            if (name == "loop.test")
                return std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::address_v4::loopback(), port)};
            return system_host_lookup(name, port);
        };
        e.request_timeout = request_timeout;
        return e;
    }

    enum class ProxyKind { Http, Socks5 };
    std::uint16_t start(ProxyKind kind) {
        auto bound = rt.block_on(bind_for_test(0));
        EXPECT_TRUE(*bound);
        auto& listener = *bound;
        const std::uint16_t port = listener->local_endpoint().port();
        auto serve = kind == ProxyKind::Http ? serve_http_proxy(std::move(*listener), 0, env())
                                             : serve_socks5_proxy(std::move(*listener), 0, env());
        asio::co_spawn(asio::make_strand(rt.io()), std::move(serve), asio::detached);
        return port;
    }

    // An acceptor has no empty state, so it comes back from the runtime inside an optional.
    static asio::awaitable<std::optional<Result<tcp::acceptor>>> bind_for_test(std::uint16_t port) {
        co_return co_await bind_local_port(port);
    }

    Curl curl(std::vector<std::string> args) {
        std::vector<std::string> argv = {"curl",       "-sS", "--noproxy", "",
                                         "--max-time", "20",  "-w",        "\n%{http_code}"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = testing_support::run(argv, 30s);
        Curl c{r.status.code, {}, r.out, r.err};
        const auto nl = c.body.rfind('\n');
        if (nl != std::string::npos) {
            c.code = c.body.substr(nl + 1);
            c.body.resize(nl);
        }
        return c;
    }
    std::string http_proxy() const { return fmt::format("http://127.0.0.1:{}", http_port); }
    std::string socks_proxy() const { return fmt::format("127.0.0.1:{}", socks_port); }

    // The SOCKS5 reply to a CONNECT request for `request` (address type onwards).
    std::string socks_reply(std::string_view request) {
        Client c(socks_port);
        c.send(std::string("\x05\x01\x00\x05\x01\x00", 6) + std::string(request));
        return c.read(12, 10s);
    }
    static std::string socks_name(std::string_view name, std::uint16_t port) {
        return std::string("\x03") + static_cast<char>(name.size()) + std::string(name) +
               static_cast<char>(port >> 8) + static_cast<char>(port & 0xff);
    }

    static inline std::optional<testing_support::NetNs> ns;
    static inline std::optional<testing_support::Entered> entered;
    static inline Nginx* nginx = nullptr;
    std::unique_ptr<engine::RouterSlot> routers;
    std::shared_ptr<DialerSlot> dialers;
    engine::RouteCounters route_counters;
    engine::SniffFailureCache sniff_failures;
    engine::SniffCounters sniff_counters;
    ProxyCounters counters;
    OwnListeners own;
    std::chrono::milliseconds request_timeout{2000};
    std::uint16_t http_port = 0, socks_port = 0;
    // Last, so that it stops before what its tasks use goes away.
    runtime::Runtime rt{4};
};

std::string socks_bytes(const std::array<std::uint8_t, 10>& reply) {
    return std::string(reply.begin(), reply.end());
}
const std::string kNoAuth("\x05\x00", 2);

TEST_F(ProxyListeners, CurlReachesDirectTargetsThroughBothListeners) {
    const std::vector<std::vector<std::string>> cases = {
        {"-x", http_proxy(), nginx->url_a("/file.bin")},
        {"-x", http_proxy(), nginx->url_a("/file.bin", "localhost")},
        {"-p", "-x", http_proxy(), nginx->url_a("/file.bin")},
        {"-p", "-x", http_proxy(), nginx->url_a("/file.bin", "localhost")},
        {"--socks5", socks_proxy(), nginx->url_a("/file.bin")},
        {"--socks5-hostname", socks_proxy(), nginx->url_a("/file.bin", "localhost")},
    };
    for (const auto& args : cases) {
        const Curl c = curl(args);
        EXPECT_EQ(c.exit_code, 0) << args[args.size() - 2] << " " << args.back() << ": " << c.err;
        EXPECT_EQ(c.code, "200") << args.back();
        EXPECT_TRUE(c.body == nginx->file) << args.back() << " got " << c.body.size() << " bytes";
    }
    EXPECT_GE(counters.route_direct.load(), cases.size());
    if (LogCapture::active()) {
        EXPECT_FALSE(LogCapture::lines_with("HTTP proxy listening on 127.0.0.1:0").empty());
        EXPECT_FALSE(LogCapture::lines_with("SOCKS5 proxy listening on 127.0.0.1:0").empty());
    }
}

// An address target connects without the resolver; a name reaches it as its text, port
// included; an IPv6 target or an unread port (0) never gets that far.
TEST_F(ProxyListeners, TheDirectConnectAsksTheResolverOnlyForNames) {
    struct Case {
        net::Target target;
        std::string looked_up;  // what the resolver was asked, "" for nothing
        std::string error;      // "" for connected
    };
    const Case cases[] = {
        {net::Target::of(asio::ip::address_v4::loopback(), nginx->port_a), "", ""},
        {net::Target::named("loop.test", nginx->port_a), fmt::format("loop.test:{}", nginx->port_a), ""},
        {net::Target::named("v6only.test", 443), "v6only.test:443",
         "IPv6 disabled: no IPv4 address for v6only.test:443"},
        {net::Target::named("::1", nginx->port_a), "", "IPv6 disabled: target is IPv6"},
        {net::Target::named("loop.test", 0), "", "invalid port value"},
        {net::Target::of(asio::ip::address_v4::loopback(), 0), "", "invalid port value"},
    };
    for (const auto& c : cases) {
        ProxyEnv e = env();
        auto asked = std::make_shared<std::string>();
        e.lookup = [asked, inner = e.lookup](const std::string& name, std::uint16_t port) {
            *asked = fmt::format("{}:{}", name, port);
            return inner(name, port);
        };
        const std::string error = rt.block_on([&]() -> asio::awaitable<std::string> {
            auto resolving = resolve_direct_ipv4(e, c.target);
            auto connected = co_await std::move(resolving);
            co_return connected ? std::string() : connected.error().text;
        });
        EXPECT_EQ(*asked, c.looked_up) << c.target.text();
        EXPECT_EQ(error, c.error) << c.target.text();
        const bool starts = rt.block_on([&]() -> asio::awaitable<bool> {
            co_return start_direct_ipv4(c.target, co_await asio::this_coro::executor).has_value();
        });
        EXPECT_EQ(starts, c.target.ipv4() != nullptr && c.target.port() != 0) << c.target.text();
    }
}

TEST_F(ProxyListeners, RefusalsAreAnsweredBeforeAnythingIsRelayed) {
    struct Case {
        std::vector<std::string> args;
        std::string code;
    };
    const std::vector<Case> cases = {
        {{"-x", http_proxy(), "http://blocked.test/"}, "403"},
        {{"-p", "-x", http_proxy(), "http://www.blocked.test/"}, "403"},
        {{"-x", http_proxy(), fmt::format("http://v6only.test:{}/", nginx->port_a)}, "502"},
        {{"-p", "-x", http_proxy(), fmt::format("http://v6only.test:{}/", nginx->port_a)}, "502"},
        // Routed through the tunnel, whose node refuses: the dial fails before any answer.
        {{"-x", http_proxy(), "http://tunnel.test/"}, "502"},
        {{"-p", "-x", http_proxy(), "http://tunnel.test/"}, "502"},
    };
    for (const auto& c : cases) {
        const Curl got = curl(c.args);
        // A refused CONNECT is curl's failure; the status is the proxy's answer either way.
        EXPECT_EQ(got.code, c.args[0] == "-p" ? "000" : c.code) << c.args.back();
        if (c.args[0] == "-p") {
            EXPECT_NE(got.err.find(c.code), std::string::npos) << got.err;
        }
    }

    const std::uint16_t port = nginx->port_a;
    EXPECT_EQ(socks_reply(socks_name("blocked.test", 80)), kNoAuth + socks_bytes(kSocks5NotAllowed));
    EXPECT_EQ(socks_reply(socks_name("v6only.test", port)), kNoAuth + socks_bytes(kSocks5HostUnreachable));
    EXPECT_EQ(socks_reply(socks_name("tunnel.test", 80)), kNoAuth + socks_bytes(kSocks5HostUnreachable));
    const std::string v6 =
        std::string("\x04", 1) + std::string(15, '\0') + "\x01" + std::string("\x00\x50", 2);
    EXPECT_EQ(socks_reply(v6), kNoAuth + socks_bytes(kSocks5NotAllowed))
        << "IPv6 targets are refused by the router";
    EXPECT_GE(counters.dial_err.load(), 3u);

    // A loopback address whose port nobody listens on refuses within the connect call: that is a
    // Direct failure like any other, so the target goes to the tunnel (which refuses too here).
    const std::uint16_t closed = [] {
        asio::io_context io;
        tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        return a.local_endpoint().port();
    }();
    const auto dial_errors = counters.dial_err.load();
    const std::string literal = std::string("\x01\x7f\x00\x00\x01", 5) + static_cast<char>(closed >> 8) +
                                static_cast<char>(closed & 0xff);
    EXPECT_EQ(socks_reply(literal), kNoAuth + socks_bytes(kSocks5HostUnreachable));
    const Curl refused = curl({"-p", "-x", http_proxy(), fmt::format("http://127.0.0.1:{}/", closed)});
    EXPECT_NE(refused.err.find("502"), std::string::npos) << refused.err;
    EXPECT_EQ(counters.dial_err.load(), dial_errors + 2) << "both went on to the tunnel";
}

// A target is read the same way whichever listener it came through and however the host is
// written: a SOCKS5 name in brackets is the name (or the address) inside them, as a CONNECT or a
// Host header in brackets is. Each probe gives the client's answer and the path it took.
TEST_F(ProxyListeners, BracketedHostsRouteAsTheirContentThroughEveryListener) {
    if (!LogCapture::active()) GTEST_SKIP() << "needs the log lines";
    const std::uint16_t port = nginx->port_a;
    // The path the last probe took, from its log lines.
    const auto path = [](std::string_view what) -> std::string {
        for (const auto& line : LogCapture::lines_with(fmt::format("[Proxy-Route] {} ", what)))
            if (line.find("Reject") != std::string::npos) return "reject";
        for (const auto& line : LogCapture::lines_with(fmt::format("[Proxy-Direct] {} ", what))) {
            if (line.find(" OK") != std::string::npos) return "direct";
            const auto at = line.find(" rejected: ");
            if (at != std::string::npos) return "refused: " + line.substr(at + 11);
        }
        return "tunnel";
    };
    const auto socks = [&](std::string_view name, std::uint16_t p) {
        LogCapture::clear();
        const std::string got = socks_reply(socks_name(name, p));
        const std::string code = got.size() == 12 ? std::to_string(got[3]) : "closed";
        return code + " " + path("SOCKS5");
    };
    const auto http = [&](std::string_view request, std::string_view what) {
        LogCapture::clear();
        Client c(http_port);
        c.send(request);
        const std::string got = c.read(12, 10s);
        return (got.size() == 12 ? got.substr(9, 3) : "closed") + " " + path(what);
    };
    const auto connect = [&](std::string_view target) {
        return http(fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", target), "CONNECT");
    };
    const auto plain = [&](std::string_view host) {
        return http(fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", host), "HTTP");
    };
    struct Case {
        std::string probe;
        std::string got;
        std::string want;
    };
    const std::string v6_refused = "refused: IPv6 disabled: no IPv4 address for ";
    const Case cases[] = {
        // A reject rule.
        {"socks5 blocked.test", socks("blocked.test", 80), "2 reject"},
        {"socks5 [blocked.test]", socks("[blocked.test]", 80), "2 reject"},
        {"socks5 [WWW.Blocked.Test.]", socks("[WWW.Blocked.Test.]", 80), "2 reject"},
        {"connect [blocked.test]:80", connect("[blocked.test]:80"), "403 reject"},
        {"plain [blocked.test]", plain("[blocked.test]"), "403 reject"},
        // A direct rule.
        {"socks5 loop.test", socks("loop.test", port), "0 direct"},
        {"socks5 [loop.test]", socks("[loop.test]", port), "0 direct"},
        {"connect [loop.test]", connect(fmt::format("[loop.test]:{}", port)), "200 direct"},
        {"plain [loop.test]", plain(fmt::format("[loop.test]:{}", port)), "200 direct"},
        // IPv6: a literal is refused by the router, a name without an IPv4 address by the
        // Direct connect, which names the target as the request wrote it.
        {"socks5 ::1", socks("::1", 80), "2 reject"},
        {"socks5 [::1]", socks("[::1]", 80), "2 reject"},
        {"connect [::1]:80", connect("[::1]:80"), "403 reject"},
        {"plain [::1]:80", plain("[::1]:80"), "403 reject"},
        {"socks5 v6only.test", socks("v6only.test", 443), "4 " + v6_refused + "v6only.test:443"},
        {"socks5 [v6only.test]", socks("[v6only.test]", 443), "4 " + v6_refused + "[v6only.test]:443"},
        {"connect v6only.test:0443", connect("v6only.test:0443"), "502 " + v6_refused + "v6only.test:0443"},
        {"connect [v6only.test]:443", connect("[v6only.test]:443"), "502 " + v6_refused + "[v6only.test]:443"},
        {"plain v6only.test:+443", plain("v6only.test:+443"), "502 " + v6_refused + "v6only.test:+443"},
        // Neither rule: the tunnel, whose node refuses.
        {"socks5 [tunnel.test]", socks("[tunnel.test]", 80), "4 tunnel"},
        {"connect [tunnel.test]:80", connect("[tunnel.test]:80"), "502 tunnel"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.probe;
}

TEST_F(ProxyListeners, ATargetThatIsOneOfOurOwnListenersIsRefusedAndTheListenerServesOn) {
    // Stands for the control API: a registered port with a server behind it that must not be
    // reached through the proxies.
    const auto api = own.add(nginx->port_b);
    const std::vector<std::uint16_t> ports = {http_port, socks_port, nginx->port_b};
    for (int round = 0; round < 2; ++round) {
        for (const std::uint16_t port : ports) {
            SCOPED_TRACE(port);
            // What an image tag on a web page sends.
            Client page(http_port);
            page.send(fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port));
            EXPECT_EQ(page.read(64, 5s), "HTTP/1.1 403 Forbidden\r\n\r\n");

            for (const char* host : {"localhost", "0.0.0.0", "127.0.0.2"}) {
                const Curl plain = curl({"-x", http_proxy(), fmt::format("http://{}:{}/", host, port)});
                EXPECT_EQ(plain.code, "403") << host;
                const Curl tunnel =
                    curl({"-p", "-x", http_proxy(), fmt::format("http://{}:{}/", host, port)});
                EXPECT_NE(tunnel.err.find("403"), std::string::npos) << host << ": " << tunnel.err;
            }
            const std::string literal = std::string("\x01\x7f\x00\x00\x01", 5) +
                                        static_cast<char>(port >> 8) + static_cast<char>(port & 0xff);
            EXPECT_EQ(socks_reply(literal), kNoAuth + socks_bytes(kSocks5NotAllowed));
            EXPECT_EQ(socks_reply(socks_name("LOCALHOST", port)), kNoAuth + socks_bytes(kSocks5NotAllowed));

            // A name that the resolver turns into a loopback address is refused at its connect.
            EXPECT_EQ(socks_reply(socks_name("loop.test", port)),
                      kNoAuth + socks_bytes(kSocks5HostUnreachable));
            EXPECT_EQ(curl({"-x", http_proxy(), fmt::format("http://loop.test:{}/", port)}).code, "502");
        }
    }
    EXPECT_EQ(counters.dial_err.load(), 0u) << "nothing went on to the tunnel";

    // Both listeners serve on, and an ordinary loopback target is still reached.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-x", http_proxy(), nginx->url_a("/index.html")},
             {"-p", "-x", http_proxy(), nginx->url_a("/index.html", "localhost")},
             {"--socks5-hostname", socks_proxy(), nginx->url_a("/index.html", "localhost")}}) {
        const Curl c = curl(args);
        EXPECT_EQ(c.body, "server a") << args.back() << ": " << c.err;
    }
}

TEST_F(ProxyListeners, ASniffedNameDecidesForAnAddressTarget) {
    routers = proxy_testing::router_with({{"domain_suffix", "blocked.test", "reject", {}, {}}},
                                         std::make_shared<proxy_testing::EmptyGeoIp>());
    http_port = start(ProxyKind::Http);
    socks_port = start(ProxyKind::Socks5);
    const std::string sniffed = "GET / HTTP/1.1\r\nHost: www.blocked.test\r\n\r\n";

    // A public address on a web port goes to the tunnel and is sniffed after the success answer;
    // the name it reveals is refused, so the connection closes.
    Client connect(http_port);
    connect.send("CONNECT 192.0.2.1:80 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(connect.read(39), "HTTP/1.1 200 Connection Established\r\n\r\n");
    connect.send(sniffed);
    EXPECT_TRUE(connect.closed_within(5s));
    EXPECT_EQ(connect.read_to_end(0ms), "");

    Client socks(socks_port);
    socks.send(std::string("\x05\x01\x00\x05\x01\x00\x01\xc0\x00\x02\x01\x00\x50", 13));
    EXPECT_EQ(socks.read(12), kNoAuth + socks_bytes(kSocks5Succeeded));
    socks.send(sniffed);
    EXPECT_TRUE(socks.closed_within(5s));

    // First bytes in the same write as the request, whole or with their rest in a later write,
    // are sniffed before any answer: the refusal is answered.
    const std::string head_cut = "GET / HTTP/1.1\r\nHo";
    const std::string head_rest = "st: www.blocked.test\r\n\r\n";
    for (bool whole : {true, false}) {
        Client early_connect(http_port);
        early_connect.send("CONNECT 192.0.2.1:80 HTTP/1.1\r\n\r\n" + (whole ? sniffed : head_cut));
        if (!whole) {
            std::this_thread::sleep_for(50ms);
            early_connect.send(head_rest);
        }
        EXPECT_EQ(early_connect.read_to_end(), "HTTP/1.1 403 Forbidden\r\n\r\n") << whole;

        Client early_socks(socks_port);
        early_socks.send(std::string("\x05\x01\x00\x05\x01\x00\x01\xc0\x00\x02\x01\x00\x50", 13) +
                         (whole ? sniffed : head_cut));
        if (!whole) {
            std::this_thread::sleep_for(50ms);
            early_socks.send(head_rest);
        }
        EXPECT_EQ(early_socks.read_to_end(), kNoAuth + socks_bytes(kSocks5NotAllowed)) << whole;
    }
    // A name that is not refused goes on to the tunnel, whose failure is answered.
    Client early_allowed(http_port);
    early_allowed.send(
        "CONNECT 192.0.2.1:80 HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nHost: www.allowed.test\r\n\r\n");
    EXPECT_EQ(early_allowed.read_to_end(), "HTTP/1.1 502 Bad Gateway\r\n\r\n");

    // Another port is not sniffed: the dial comes first, and its failure is answered.
    Client other_port(http_port);
    other_port.send("CONNECT 192.0.2.1:22 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(other_port.read_to_end(), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
    EXPECT_EQ(counters.sniff_skip_port.load(), 1u);
    EXPECT_EQ(counters.route_proxy.load(), 0u);
    if (LogCapture::active()) {
        EXPECT_EQ(
            LogCapture::lines_with("[Proxy-Route] CONNECT sniffed www.blocked.test:80 \u2192 Reject").size(),
            3u);
        EXPECT_EQ(
            LogCapture::lines_with("[Proxy-Route] SOCKS5 sniffed www.blocked.test:80 \u2192 Reject").size(),
            3u);
    }
}

TEST_F(ProxyListeners, EachRequestOfAKeptConnectionReachesItsOwnHost) {
    // curl keeps its proxy connection for the second host.
    const Curl c = curl({"-v", "-x", http_proxy(), nginx->url_a("/index.html"),
                         fmt::format("http://127.0.0.1:{}/index.html", nginx->port_b)});
    EXPECT_EQ(c.exit_code, 0) << c.err;
    EXPECT_EQ(c.body, "server a\n200server b");
    EXPECT_NE(c.err.find("Re-using existing connection"), std::string::npos) << c.err;

    // Three requests in one write: a, b, then a again.
    Client raw(http_port);
    const auto get = [](std::uint16_t port, bool close) {
        return fmt::format("GET http://127.0.0.1:{0}/index.html HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n{1}\r\n",
                           port, close ? "Connection: close\r\n" : "");
    };
    ASSERT_TRUE(raw.send(get(nginx->port_a, false) + get(nginx->port_b, false) + get(nginx->port_a, true)));
    const std::string answers = raw.read_to_end(10s);
    const auto a1 = answers.find("server a"), b = answers.find("server b"), a2 = answers.rfind("server a");
    ASSERT_NE(a1, std::string::npos) << answers;
    ASSERT_NE(b, std::string::npos) << answers;
    EXPECT_TRUE(a1 < b && b < a2) << answers;
}

TEST_F(ProxyListeners, MalformedClientsNeverHoldTheListener) {
    request_timeout = 500ms;
    http_port = start(ProxyKind::Http);
    socks_port = start(ProxyKind::Socks5);
    const std::string get_a = fmt::format("GET {} HTTP/1.1\r\n", nginx->url_a("/index.html"));
    const std::string host_a = fmt::format("Host: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", nginx->port_a);

    struct Step {
        std::string bytes;
        std::chrono::milliseconds pause{0};
    };
    struct Case {
        const char* name;
        bool socks;
        std::vector<Step> steps;
        std::string answer_starts;  // what the client reads first
        bool end_of_stream_then = true;
    };
    const std::string socks_greeting = std::string("\x05\x01\x00", 3);
    const std::string socks_to_a = std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) +
                                   static_cast<char>(nginx->port_a >> 8) +
                                   static_cast<char>(nginx->port_a & 0xff);
    const std::vector<Case> cases = {
        {"a head split over reads",
         false,
         {{get_a, 100ms}, {host_a.substr(0, 10), 100ms}, {host_a.substr(10)}},
         "HTTP/1.1 200 OK"},
        {"CONNECT and data in one write",
         false,
         {{fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", nginx->port_a) +
           "GET /index.html HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"}},
         "HTTP/1.1 200 Connection Established\r\n\r\nHTTP/1.1 200 OK"},
        {"no Host", false, {{"GET / HTTP/1.1\r\n\r\n"}}, "HTTP/1.1 400 Bad Request"},
        {"two Hosts", false, {{"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"}}, "HTTP/1.1 400 Bad Request"},
        {"a bad request line", false, {{"HELLO\r\n\r\n"}}, "HTTP/1.1 400 Bad Request"},
        {"an oversized head", false, {{std::string(9000, 'a')}}, "HTTP/1.1 400 Bad Request"},
        {"a silent client", false, {}, ""},
        {"half a head", false, {{get_a}}, ""},
        {"SOCKS5 greeting, request and data in one write",
         true,
         {{socks_greeting + socks_to_a + "GET /index.html HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"}},
         kNoAuth + socks_bytes(kSocks5Succeeded) + "HTTP/1.1 200 OK"},
        {"SOCKS5 greeting in pieces",
         true,
         {{"\x05", 100ms}, {std::string("\x02\x00", 2), 100ms}, {std::string(1, '\x02')}},
         kNoAuth},
        {"UDP ASSOCIATE",
         true,
         {{socks_greeting + std::string("\x05\x03\x00\x01\x7f\x00\x00\x01\x00\x35", 10)}},
         kNoAuth},
        {"a bad address type", true, {{socks_greeting + std::string("\x05\x01\x00\x07", 4)}}, kNoAuth},
        {"HTTP to the SOCKS5 port", true, {{get_a + host_a}}, ""},
        {"a silent SOCKS5 client", true, {}, ""},
        {"a greeting and then silence", true, {{socks_greeting}}, kNoAuth},
    };
    for (const auto& c : cases) {
        Client client(c.socks ? socks_port : http_port);
        for (const auto& step : c.steps) {
            ASSERT_TRUE(client.send(step.bytes)) << c.name;
            std::this_thread::sleep_for(step.pause);
        }
        const std::string got = client.read(c.answer_starts.size(), 5s);
        EXPECT_EQ(got, c.answer_starts) << c.name;
        EXPECT_TRUE(client.closed_within(5s)) << c.name;
    }
    // A client that resets the connection in the middle of its head.
    Client resetting(http_port);
    resetting.send(get_a);
    resetting.reset();

    const Curl after = curl({"-x", http_proxy(), nginx->url_a("/index.html")});
    EXPECT_EQ(after.body, "server a");
    const Curl after_socks = curl({"--socks5", socks_proxy(), nginx->url_a("/index.html")});
    EXPECT_EQ(after_socks.body, "server a");
}

// Sends `size` random bytes and reads as many at the same time; both SHA-256 digests.
struct Exchange {
    crypto::Sha256Digest sent{}, received{};
    std::size_t received_bytes = 0;
};
Exchange exchange(Client& c, std::size_t size, unsigned seed) {
    Exchange out;
    const std::string data = random_bytes(size, seed);
    out.sent = crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    std::thread sender([&] { c.send(data); });
    crypto::Sha256 hash;
    while (out.received_bytes < size) {
        const std::string piece = c.read(size - out.received_bytes, 30s);
        if (piece.empty()) break;
        hash.update(ByteView(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
        out.received_bytes += piece.size();
    }
    out.received = hash.finish();
    sender.join();
    return out;
}

TEST_F(ProxyListeners, UploadAndDownloadOf64MiBAtOnceArriveWhole) {
    constexpr std::size_t kSize = 64u << 20;
    asio::io_context io;
    tcp::acceptor target(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const std::uint16_t port = target.local_endpoint().port();

    struct Handshake {
        const char* name;
        bool socks;
        std::function<bool(Client&)> open;
    };
    const std::vector<Handshake> handshakes = {
        {"SOCKS5", true,
         [&](Client& c) {
             c.send(std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) +
                    static_cast<char>(port >> 8) + static_cast<char>(port & 0xff));
             return c.read(12) == kNoAuth + socks_bytes(kSocks5Succeeded);
         }},
        {"HTTP CONNECT", false,
         [&](Client& c) {
             c.send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port, port));
             return c.read(39) == "HTTP/1.1 200 Connection Established\r\n\r\n";
         }},
    };
    for (const auto& h : handshakes) {
        Exchange far_side;
        std::thread server([&] {
            tcp::socket s = target.accept();
            Client far = Client::adopt(s.release());
            far_side = exchange(far, kSize, 11);
        });
        Client client(h.socks ? socks_port : http_port);
        ASSERT_TRUE(h.open(client)) << h.name;
        const Exchange near_side = exchange(client, kSize, 12);
        server.join();
        EXPECT_EQ(near_side.received_bytes, kSize) << h.name;
        EXPECT_EQ(far_side.received_bytes, kSize) << h.name;
        EXPECT_TRUE(near_side.received == far_side.sent) << h.name;
        EXPECT_TRUE(far_side.received == near_side.sent) << h.name;
    }
}

TEST_F(ProxyListeners, ATakenPortEndsTheListenerAtOnce) {
    asio::io_context io;
    tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const std::uint16_t taken = holder.local_endpoint().port();
    LogCapture::clear();
    const auto start = std::chrono::steady_clock::now();
    const Status http = rt.block_on(run_http_proxy(env(), taken));
    const Status socks = rt.block_on(run_socks5_proxy(env(), taken));
    // A retried bind would sleep 4.5 s per listener; without retries it takes no time at all.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    ASSERT_FALSE(http);
    ASSERT_FALSE(socks);
    EXPECT_EQ(http.error().kind, ErrorKind::AddrInUse) << http.error().text;
    if (LogCapture::active()) {
        EXPECT_TRUE(LogCapture::lines_with("bind retry").empty());
    }
}

TEST_F(ProxyListeners, AListenerServesAtMost1024ClientsAtOnce) {
    // Both ends of 1025 connections live in this process.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 4096) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < 4096) GTEST_SKIP() << "needs 4096 open files";
    request_timeout = 60s;
    socks_port = start(ProxyKind::Socks5);
    // A sink whose backlog completes every connect: each client below is relayed to it.
    const int sink = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(sink, 4096), 0);
    ASSERT_EQ(::getsockname(sink, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    const std::string to_sink = socks_name("loop.test", ntohs(sa.sin_port));
    std::vector<Client> busy;
    busy.reserve(kConnPermits);
    for (std::size_t i = 0; i < kConnPermits; ++i) {
        busy.emplace_back(socks_port);
        ASSERT_TRUE(busy.back().connected());
        busy.back().send(std::string("\x05\x01\x00\x05\x01\x00", 6) + to_sink);
    }
    // Each of them holds a permit once it is relayed.
    for (auto& c : busy)
        ASSERT_EQ(c.read(12, 10s), kNoAuth + socks_bytes(kSocks5Succeeded));

    Client waiting(socks_port);
    ASSERT_TRUE(waiting.connected()) << "the system's backlog takes it";
    waiting.send(std::string("\x05\x01\x00", 3));
    EXPECT_EQ(waiting.read(2, 500ms), "") << "the 1025th client waits";
    EXPECT_EQ(curl({"-x", http_proxy(), nginx->url_a("/index.html")}).body, "server a")
        << "the other listener counts apart";

    // A reset ends that relay at once (an orderly end would wait for the sink's).
    busy.back().reset();
    EXPECT_EQ(waiting.read(2, 5s), kNoAuth);
    ::close(sink);
}

// Any local user can connect to the proxies. Connections of another user that never send a
// request hold no permit the owner needs: out of permits, the listener closes them to serve.
TEST_F(ProxyListeners, IdleConnectionsOfAnotherUserDoNotKeepTheOwnersRequestsOut) {
    constexpr int kIdle = 1100;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 8192) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < 8192) GTEST_SKIP() << "needs 8192 open files";
    // What a browser's silent connections get: the full time to send a request.
    request_timeout = 30s;
    http_port = start(ProxyKind::Http);
    socks_port = start(ProxyKind::Socks5);

    // The other user: a child of this process that drops to "nobody" and holds the connections
    // until the test ends. Only system calls after the fork.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const std::uint16_t ports[] = {http_port, socks_port};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        if (::syscall(SYS_setgid, 65534) != 0 || ::syscall(SYS_setuid, 65534) != 0) ::_exit(2);
        int held = 0;
        for (const std::uint16_t port : ports) {
            for (int i = 0; i < kIdle; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(port);
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
                ++held;
            }
        }
        const char done = held == 2 * kIdle ? 'y' : 'n';
        (void)::write(ready[1], &done, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{child};
    char done = 0;
    ASSERT_EQ(::read(ready[0], &done, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(done, 'y') << "the other user holds its connections";
    // Both listeners have taken all the permits they have.
    std::this_thread::sleep_for(500ms);

    const auto started = std::chrono::steady_clock::now();
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-x", http_proxy(), nginx->url_a("/index.html")},
             {"-p", "-x", http_proxy(), nginx->url_a("/index.html")},
             {"--socks5-hostname", socks_proxy(), nginx->url_a("/index.html", "localhost")}}) {
        const Curl c = curl(args);
        EXPECT_EQ(c.body, "server a") << args.back() << ": " << c.err;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "served long before the idle ones time out";
}

}  // namespace
}  // namespace tessel::proxy
