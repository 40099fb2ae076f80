// tessel's local proxies end to end: a console run in proxy mode inside a fresh network namespace,
// the test node of one tunnel protocol beside it, and nginx behind the node. curl reaches nginx
// through every form of the HTTP and SOCKS5 listeners, and one SOCKS5 connection carries a bulk
// upload and a bulk download at the same time.
//
// nginx listens on a documentation address added to the namespace's loopback: a literal address
// outside the private ranges, so that the address form of SOCKS5 is routed like a name and not
// sent Direct by the private-address rule.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "crypto/bytes.hpp"
#include "crypto/x25519.hpp"
#include "support/byte_stream.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/test_ca.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing_support::NetNs;
using testing_support::Process;
using testing_support::eventually;
using testing_support::Leg;
using testing_support::pattern_digest;
using testing_support::receive_exactly;
using testing_support::send_pattern;
using testing_support::set_io_limit;

namespace {

// The same string goes to the node as --edge-psk and into tessel's config as ovra_v2_edge_psk; the
// two have to stay equal.
constexpr const char* kPsk = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// Fixed port numbers do not collide although several rigs can be up at once: each rig opens its
// listeners in its own network namespace, which has its own port space.
constexpr std::uint16_t kHttpPort = 17890, kSocksPort = 17891;
constexpr std::uint16_t kNodePort = 19001, kNodeStatusPort = 19090;
constexpr const char* kWebIp = "192.0.2.80";
constexpr const char* kWebHost = "web.test";
constexpr std::uint16_t kWebPort = 8080, kWebTlsPort = 8443;
// Passed to the Morph node as --auth-id and to tessel as auth_id, so one constant keeps both ends
// in agreement.
constexpr std::uint32_t kMorphAuthId = 77;

enum class Protocol { Ovra2, AnyTls, Morph };

struct Backend {
    const char* name;
    Protocol protocol;
    const char* carrier;  // ovra2 only
    bool half_close;      // the client's end of sending reaches the target
};

// Each row becomes one instance of every TEST_P below. The name is also the suffix of the test
// name, the key of the rig map and part of the temporary folder's path, so it must be unique and
// hold only letters, digits and underscores.
const Backend kBackends[] = {
    {"ovra2_native", Protocol::Ovra2, "native", true},
    {"ovra2_carrier_tls", Protocol::Ovra2, "carrier_tls", true},
    // Neither a WebSocket carrier nor Morph has a half-close of its own.
    {"ovra2_honey_pot_wss", Protocol::Ovra2, "honey_pot_wss", false},
    {"anytls", Protocol::AnyTls, "", true},
    {"morph", Protocol::Morph, "", false},
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failing case would be shown as the raw bytes of the struct. It has to stay in the namespace of
// Backend.
void PrintTo(const Backend& b, std::ostream* os) {
    *os << b.name;
}

fs::path bin(const char* program) {
    return fs::path(BRENLOW_BIN_DIR) / program;
}

// True only when one send call took the whole buffer, which fits the few bytes of a handshake.
// MSG_NOSIGNAL turns a peer that has closed into a false result instead of a SIGPIPE that would
// end the test program.
bool send_all(int fd, const std::vector<std::uint8_t>& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// TCP may deliver a reply in pieces, so this reads until the span is full. An end of stream (0)
// and an error (-1) both give false, and what had arrived by then stays in the span. An empty span
// gives true without a read.
bool recv_all(int fd, std::span<std::uint8_t> out) {
    for (std::size_t got = 0; got < out.size();) {
        const ssize_t n = ::recv(fd, out.data() + got, out.size() - got, 0);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// The reply to a SOCKS5 CONNECT to an IPv4 target, or nothing when the exchange broke off.
std::optional<std::array<std::uint8_t, 10>> socks5_connect(int fd, const char* ip, std::uint16_t port) {
    std::array<std::uint8_t, 2> method{};
    // The greeting offers version 5 with one method, 0 for no authentication, and the listener
    // must pick exactly that. The conditions run left to right, so nothing is read unless the
    // greeting went out.
    if (!send_all(fd, {5, 1, 0}) || !recv_all(fd, method) || method != std::array<std::uint8_t, 2>{5, 0})
        return std::nullopt;
    // Version 5, command 1 (CONNECT), a reserved zero, address type 1 (IPv4), four address bytes
    // that inet_pton fills in at offset 4, and the port with its high byte first. Port 8080 is
    // 0x1f90 and goes out as 0x1f, 0x90.
    std::vector<std::uint8_t> request{
        5, 1, 0, 1, 0, 0, 0, 0, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)};
    ::inet_pton(AF_INET, ip, request.data() + 4);
    // A reply with an IPv4 bound address is 4 + 4 + 2 = 10 bytes. Reading exactly that many leaves
    // the socket at the first byte of the tunnelled stream.
    std::array<std::uint8_t, 10> reply{};
    if (!send_all(fd, request) || !recv_all(fd, reply)) return std::nullopt;
    // A refusal is returned as well: the caller has to look at byte 1, where 0 means that the
    // connection was made.
    return reply;
}

// A namespace with nginx, the node of one backend and tessel in proxy mode.
struct ProxyRig {
    // Only stores the backend. The work is in start(), because the ASSERT macros return from the
    // function they are in and cannot be used in a constructor.
    explicit ProxyRig(const Backend& backend) : backend_(backend) {}

    // Each step needs the ones before it: the address and hosts file before any program starts,
    // the certificate before nginx and the node, and the node before tessel. A fatal failure
    // leaves the rig half built, and stop() copes with that.
    void start() {
        ns_.emplace(NetNs::create("ptn"));
        // nginx and the listener of the bulk test both bind this address, so it has to exist in
        // the namespace before either of them starts.
        ns_->must({"ip", "addr", "add", std::string(kWebIp) + "/32", "dev", "lo"});
        // Programs started in the namespace read this file as their /etc/hosts.
        hosts_dir_ = fs::path("/etc/netns") / ns_->name();
        fs::create_directories(hosts_dir_);
        // node.test leads to loopback, where the node listens. The web name is needed by curl when
        // it resolves for itself (--socks5) and by whoever connects to the target by name. The
        // temporary stream closes the file at the end of the statement.
        std::ofstream(hosts_dir_ / "hosts") << "127.0.0.1 localhost node.test\n"
                                            << kWebIp << " " << kWebHost << "\n";

        // The process id and the backend's name keep concurrent runs and the rigs of one run
        // apart. An old folder of the same name is removed first, so no stale file is picked up.
        root_ =
            fs::temp_directory_path() / ("brenlow-ptn-" + std::to_string(::getpid()) + "-" + backend_.name);
        fs::remove_all(root_);
        fs::create_directories(root_ / "www");
        ca_ = std::make_unique<testing_support::TestCa>(root_ / "ca");
        // One certificate serves both the node and nginx, so it carries both names and both
        // addresses. curl checks it against the web name or address, and tessel names node.test as
        // its SNI.
        leaf_ = ca_->issue("server", {"node.test", kWebHost}, {"127.0.0.1", kWebIp});

        // An ASSERT inside a helper ends only that helper. The wrapper makes a fatal failure there
        // end start() too, so tessel is not launched against a node that never came up.
        ASSERT_NO_FATAL_FAILURE(start_nginx());
        ASSERT_NO_FATAL_FAILURE(start_node());
        ASSERT_NO_FATAL_FAILURE(start_tessel());
    }

    // Takes the rig down in the reverse order of start(): tessel first, while its node and nginx
    // still run, then those two, then the namespace and the folders. Each part is skipped when
    // start() did not get as far as creating it.
    void stop() {
        if (tessel_.pid() > 0) {
            tessel_.signal(SIGINT);
            const auto status = tessel_.wait(20s);
            ASSERT_TRUE(status) << "tessel did not stop after SIGINT";
            // tessel has to leave by itself with code 0; being ended by the signal counts as a
            // failure.
            EXPECT_TRUE(status->exited && status->code == 0) << tessel_.out();
            const auto err = tessel_.err();
            // Sanitizer builds write their reports to stderr, under names such as
            // AddressSanitizer. Looking for the common part of the name fails the test on a report
            // whatever the exit code was.
            EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        }
        stop(node_, "node");
        stop(nginx_, "nginx");
        ns_.reset();
        // The error_code overloads keep a failed removal from throwing out of the teardown. The
        // empty() checks cover a rig whose start() ended before the paths were set.
        std::error_code ignored;
        if (!hosts_dir_.empty()) fs::remove_all(hosts_dir_, ignored);
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }

    // Shared by the node and nginx. A negative pid means that nothing was started. Unlike for
    // tessel, the exit code is not judged, only that the process ended within 15 s and left no
    // sanitizer report. Assigning an empty Process at the end lets go of the finished one.
    static void stop(Process& p, const char* what) {
        if (p.pid() < 0) return;
        p.signal(SIGTERM);
        const auto status = p.wait(15s);
        const auto err = p.err();
        EXPECT_TRUE(status) << what << " did not stop";
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << what << ": " << err;
        p = Process();
    }

    void start_nginx() {
        std::string page;
        // Each line is 64 bytes: five digits, a space, 57 characters of text and a newline, 640000
        // bytes in all. The line numbers make the page differ from itself everywhere, so a lost,
        // repeated or swapped piece shows up in the comparison.
        for (int i = 0; i < 10000; ++i)
            page += fmt::format("{:05} one line of the page that nginx serves through the tunnel\n", i);
        std::ofstream(root_ / "www" / "page.txt", std::ios::binary) << page;
        // Kept in memory as the reference that the tests compare each downloaded body with.
        page_ = page;

        const auto dir = root_ / "nginx";
        fs::create_directories(dir / "tmp");
        const auto tmp = (dir / "tmp").string();
        // Doubled braces are how fmt writes a literal brace. With daemon and master_process off,
        // nginx stays the one process that was spawned, so its pid is the right one to signal. The
        // pid file, logs and temporary folders all lie below the rig's own folder.
        std::ofstream(dir / "nginx.conf") << fmt::format(
            "daemon off;\nmaster_process off;\nworker_processes 1;\npid {dir}/nginx.pid;\n"
            "error_log {dir}/error.log;\nevents {{ worker_connections 256; }}\n"
            "http {{\n  access_log off;\n  client_body_temp_path {tmp};\n  proxy_temp_path {tmp};\n"
            "  fastcgi_temp_path {tmp};\n  uwsgi_temp_path {tmp};\n  scgi_temp_path {tmp};\n"
            "  server {{\n    listen {ip}:{port};\n    listen {ip}:{tls_port} ssl;\n"
            "    server_name {host};\n    ssl_certificate {cert};\n    ssl_certificate_key {key};\n"
            "    root {www};\n  }}\n}}\n",
            fmt::arg("dir", dir.string()), fmt::arg("tmp", tmp), fmt::arg("ip", kWebIp),
            fmt::arg("port", kWebPort), fmt::arg("tls_port", kWebTlsPort), fmt::arg("host", kWebHost),
            fmt::arg("cert", leaf_.cert.string()), fmt::arg("key", leaf_.key.string()),
            fmt::arg("www", (root_ / "www").string()));
        // The -e option names the error log that nginx uses before it has read its configuration;
        // otherwise it would try its built-in path first.
        nginx_ = ns_->spawn({"/usr/sbin/nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                             (dir / "error.log").string()});
        // Asks nginx directly, without a proxy, until it answers. curl without -f exits with 0 on
        // any HTTP status, so the answer for a folder without an index page is good enough here.
        ASSERT_TRUE(eventually(
            [&] {
                return ns_->run({"curl", "-s", "-o", "/dev/null", "http://" + web(kWebPort)}).status.code ==
                       0;
            },
            10s))
            << nginx_.err();
    }

    static std::string web(std::uint16_t port) { return fmt::format("{}:{}", kWebHost, port); }

    // Only the arguments and the start of the line that announces readiness differ between
    // protocols. Spawning and waiting are shared below the switch, so a new protocol has to set
    // both argv and ready.
    void start_node() {
        const auto& b = backend_;
        const std::string listen = fmt::format("127.0.0.1:{}", kNodePort);
        std::vector<std::string> argv;
        std::string ready;
        switch (b.protocol) {
            case Protocol::Ovra2:
                argv = {bin("ovra2_node").string(),
                        "--edge-psk",
                        kPsk,
                        "--password",
                        "pw",
                        "--cert",
                        leaf_.cert.string(),
                        "--key",
                        leaf_.key.string(),
                        "--status-port",
                        std::to_string(kNodeStatusPort),
                        "--threads",
                        "2",
                        "--listen",
                        std::string(b.carrier) + "://" + listen};
                ready = "READY";
                break;
            case Protocol::AnyTls:
                // This node has no status port here; node_targets() counts the STREAM lines in its
                // output instead.
                argv = {bin("anytls_node").string(),
                        "--cert",
                        leaf_.cert.string(),
                        "--key",
                        leaf_.key.string(),
                        "--password",
                        "pw",
                        "--threads",
                        "2",
                        "--log-sessions",
                        "--listen",
                        listen};
                ready = "LISTEN ";
                break;
            case Protocol::Morph: {
                // A new pair for each rig: the node gets the private half on its command line and
                // tessel_config() hands out the public half. start_node() therefore has to run
                // before tessel's config is written.
                morph_keys_ = tessel::crypto::x25519_generate_keypair();
                argv = {bin("morph_node").string(),
                        "--cert",
                        leaf_.cert.string(),
                        "--key",
                        leaf_.key.string(),
                        "--static-key",
                        tessel::crypto::to_hex(morph_keys_.private_key),
                        "--auth-id",
                        std::to_string(kMorphAuthId),
                        "--threads",
                        "2",
                        "--listen",
                        listen};
                ready = "morph_node listening on ";
                break;
            }
        }
        node_ = ns_->spawn(argv);
        // Waiting for the announcement keeps tessel from dialling a node that does not listen yet.
        ASSERT_TRUE(node_.read_line_starting(ready, 20s)) << b.name << " node did not start: " << node_.err();
    }

    // Builds the settings common to all backends, then adds what the protocol needs. It reads the
    // Morph key pair, so it gives a usable Morph config only after start_node().
    json::object tessel_config() const {
        // The password is the one given to the ovra2 and AnyTLS nodes. Global routing is what lets
        // the tests expect each request to go through the node, and the fake-IP state lies in the
        // rig's folder so that rigs do not share it.
        json::object c{
            {"server", "127.0.0.1"},    {"server_port", kNodePort},
            {"password", "pw"},         {"mode", "proxy"},
            {"proxy_port", kHttpPort},  {"socks_port", kSocksPort},
            {"routing_mode", "global"}, {"fakeip_state_path", (root_ / "fakeip-state.json").string()}};
        const auto& b = backend_;
        switch (b.protocol) {
            case Protocol::Ovra2:
                c["type"] = "ovra_v2";
                c["ovra_v2_edge_psk"] = kPsk;
                c["ovra_v2_transport"] = b.carrier;
                // The server is given as an address, so the name for TLS is set apart from it. It
                // has to be one of the names that leaf_ was issued for.
                c["ovra_v2_carrier_sni"] = "node.test";
                break;
            case Protocol::AnyTls:
                c["type"] = "anytls";
                c["sni"] = "node.test";
                break;
            case Protocol::Morph:
                c["type"] = "morph";
                c["sni"] = "node.test";
                c["auth_id"] = kMorphAuthId;
                c["morph_static_pub"] = tessel::crypto::to_hex(morph_keys_.public_key);
                break;
        }
        return c;
    }

    void start_tessel() {
        const auto config = root_ / "tessel.json";
        std::ofstream(config) << json::serialize(tessel_config());
        Process::Options opts;
        opts.cwd = root_.string();
        // The certificates come from the rig's own CA, so tessel is told where that CA's
        // certificate lies.
        opts.env["BRENLOW_EXTRA_CA"] = ca_->ca_pem().string();
        opts.env["BRENLOW_API_TOKEN"] = "proxy-test-token";  // root's console API wants one
        tessel_ = ns_->spawn({bin("tessel").string(), "-config", config.string()}, opts);
        const auto line = tessel_.read_line_starting("API:", 20s);
        ASSERT_TRUE(line) << "no API line; stdout:\n" << tessel_.out() << "\nstderr:\n" << tessel_.err();
        // Drops the four characters of "API:". The rest is the host and port that tessel_stats()
        // puts into its URL.
        api_ = line->substr(4);
        // The API line does not say that the proxy listeners are open, so the output is polled for
        // the SOCKS5 message before a test may connect.
        ASSERT_TRUE(eventually(
            [&] { return tessel_.out().find("SOCKS5 proxy listening") != std::string::npos; }, 10s))
            << tessel_.out();
    }

    // A status of 0 means that there was no HTTP answer, and error then holds what curl wrote to
    // stderr.
    struct Reply {
        int status = 0;
        std::string body;
        std::string error;
    };

    // curl writes the body, then a newline and the status code, to one stream. Splitting at the
    // last newline gets both back even when the body ends in a newline itself: "a\n" followed by
    // "\n200" gives the body "a\n" and 200. curl's own limit of 20 s lies below the 30 s for the
    // process, so a stall normally ends with curl's message.
    Reply curl(std::vector<std::string> args) const {
        std::vector<std::string> argv{
            "curl", "-sS", "--max-time",    "20", "--cacert", ca_->ca_pem().string(), "-o",
            "-",    "-w",  "\n%{http_code}"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = ns_->run(argv, 30s);
        Reply reply;
        reply.error = r.err;
        const auto nl = r.out.rfind('\n');
        if (nl == std::string::npos) return reply;
        reply.body = r.out.substr(0, nl);
        reply.status = std::atoi(r.out.c_str() + nl + 1);
        return reply;
    }

    // Goes straight to the API and not through a proxy listener, so that reading the counters does
    // not add a proxied request to them. The token must match the one that start_tessel() puts in
    // the environment.
    json::object tessel_stats() const {
        const auto r = curl({"-H", "Authorization: Bearer proxy-test-token", "http://" + api_ + "/stats"});
        // Recorded before the parse, which throws on a body that is not JSON, so the status and
        // curl's message still appear in the report.
        EXPECT_EQ(r.status, 200) << r.error;
        return json::parse(r.body).as_object();
    }
    // A missing key or a negative number throws, so a renamed counter fails the test instead of
    // reading as zero.
    static std::uint64_t stat(const json::object& stats, const char* key) {
        return stats.at(key).to_number<std::uint64_t>();
    }

    // How often the node was asked for each target ("host:port"); nothing for a node that keeps
    // no record of its targets (the Morph node).
    std::optional<std::map<std::string, std::uint64_t>> node_targets() {
        std::map<std::string, std::uint64_t> seen;
        switch (backend_.protocol) {
            case Protocol::Ovra2: {
                const auto r =
                    ns_->run({"curl", "-s", fmt::format("http://127.0.0.1:{}/stats", kNodeStatusPort)});
                const auto status = json::parse(r.out);
                // The status has one entry for each listener. Entries without target_hosts are
                // passed over, and the same target seen on several listeners is added up.
                for (const auto& [listener, counters] : status.as_object())
                    if (const auto* hosts = counters.as_object().if_contains("target_hosts"))
                        for (const auto& [target, n] : hosts->as_object())
                            seen[std::string(target)] += n.to_number<std::uint64_t>();
                return seen;
            }
            case Protocol::AnyTls: {
                std::istringstream lines(node_.out());
                for (std::string line; std::getline(lines, line);)
                    if (line.starts_with("STREAM ")) ++seen[line.substr(line.find(" target=") + 8)];
                return seen;
            }
            case Protocol::Morph:
                break;
        }
        return std::nullopt;
    }

    // The pid is checked first because a rig whose start() failed early has no tessel process to
    // ask about.
    bool tessel_running() { return tessel_.pid() > 0 && tessel_.running(); }

    Backend backend_;
    // Empty until start(). It is declared before the processes, so by the reverse order of
    // destruction it goes after them.
    std::optional<NetNs> ns_;
    fs::path hosts_dir_;
    fs::path root_;
    std::unique_ptr<testing_support::TestCa> ca_;
    testing_support::LeafFiles leaf_;
    // Filled in only for the Morph backend.
    tessel::crypto::X25519KeyPair morph_keys_{};
    std::string page_;
    Process nginx_;
    Process node_;
    Process tessel_;
    std::string api_;
};

// The tests of a backend share its rig; each looks at what its own requests changed. A rig goes
// to the next test only after a test that passed, with tessel still running.
class ProxyTunnelTest : public ::testing::TestWithParam<Backend> {
  protected:
    // GoogleTest makes a new fixture object for each test, so the rigs live in a function-local
    // static instead. It runs one TEST_P through all its parameters before the next, so the rigs
    // of all backends can be up at the same time.
    static std::map<std::string, std::unique_ptr<ProxyRig>>& rigs() {
        static std::map<std::string, std::unique_ptr<ProxyRig>> all;
        return all;
    }
    // Runs once after the last test of the suite and stops the rigs that passing tests left
    // running. Each is stopped before the map lets go of it.
    static void TearDownTestSuite() {
        for (auto& [name, rig] : rigs()) rig->stop();
        rigs().clear();
    }
    void SetUp() override {
        // A skip returns from SetUp with rig_ still null. TearDown runs all the same and relies on
        // that null.
        if (!NetNs::available()) GTEST_SKIP() << "needs root and network namespaces";
        if (!fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "no nginx";
        auto& slot = rigs()[GetParam().name];
        // tessel can die after the test that used it has passed. Stopping the old rig here reports
        // how it ended, and the empty slot then gets a new one.
        if (slot && !slot->tessel_running()) {
            slot->stop();
            slot.reset();
        }
        if (!slot) {
            slot = std::make_unique<ProxyRig>(GetParam());
            // Set before start(), because a fatal failure there returns at once and TearDown needs
            // the pointer to take the half-built rig down.
            rig_ = slot.get();
            ASSERT_NO_FATAL_FAILURE(rig_->start());
        }
        rig_ = slot.get();
    }
    void TearDown() override {
        // After a pass the rig stays in the map for the next test of this backend. After a failure
        // it is stopped and erased, so that the next test begins with a new one.
        if (!rig_ || !HasFailure()) return;
        rig_->stop();
        rigs().erase(GetParam().name);
    }
    ProxyRig* rig_ = nullptr;
};

TEST_P(ProxyTunnelTest, CurlReachesNginxThroughEachListenerForm) {
    const std::string http_proxy = fmt::format("http://127.0.0.1:{}", kHttpPort);
    const std::string socks = fmt::format("127.0.0.1:{}", kSocksPort);
    const std::string http_url = "http://" + ProxyRig::web(kWebPort) + "/page.txt";
    const std::string https_url = "https://" + ProxyRig::web(kWebTlsPort) + "/page.txt";
    const std::string by_address = fmt::format("{}:{}", kWebIp, kWebPort);
    const std::string tls_by_address = fmt::format("{}:{}", kWebIp, kWebTlsPort);
    // The options decide who resolves the name. With --socks5 curl does and sends an address, so
    // the node must be asked for the address; with --socks5-hostname and the HTTP forms the name
    // has to travel to the node unresolved. -p makes curl use CONNECT even for plain http.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string target;  // as the node is asked for it
    } cases[] = {
        {"HTTP proxy, plain forwarding", {"-x", http_proxy, http_url}, ProxyRig::web(kWebPort)},
        {"HTTP proxy, CONNECT for http", {"-p", "-x", http_proxy, http_url}, ProxyRig::web(kWebPort)},
        {"HTTP proxy, CONNECT for https", {"-x", http_proxy, https_url}, ProxyRig::web(kWebTlsPort)},
        {"SOCKS5 address, http", {"--socks5", socks, http_url}, by_address},
        {"SOCKS5 address, https", {"--socks5", socks, https_url}, tls_by_address},
        {"SOCKS5 hostname, http", {"--socks5-hostname", socks, http_url}, ProxyRig::web(kWebPort)},
        {"SOCKS5 hostname, https", {"--socks5-hostname", socks, https_url}, ProxyRig::web(kWebTlsPort)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counters run on for as long as the rig lives, so each case compares the values just
        // before and just after its own request.
        const auto before = rig_->tessel_stats();
        auto targets_before = rig_->node_targets();
        const auto reply = rig_->curl(c.args);
        EXPECT_EQ(reply.status, 200) << reply.error;
        // Compared inside EXPECT_TRUE so that a mismatch reports two sizes and not two bodies of
        // 640 KB.
        EXPECT_TRUE(reply.body == rig_->page_)
            << "body of " << reply.body.size() << " bytes, expected " << rig_->page_.size();
        const auto after = rig_->tessel_stats();
        EXPECT_EQ(ProxyRig::stat(after, "routeProxy"), ProxyRig::stat(before, "routeProxy") + 1);
        EXPECT_EQ(ProxyRig::stat(after, "routeDirect"), ProxyRig::stat(before, "routeDirect"));
        // Compared with zero and not with the earlier value, so a dial error from any earlier
        // request of this rig fails the case too.
        EXPECT_EQ(ProxyRig::stat(after, "dialErr"), 0u);
        // A lower bound, since more than the body may be counted.
        EXPECT_GE(ProxyRig::stat(after, "rx") - ProxyRig::stat(before, "rx"), rig_->page_.size());
        // Empty for the Morph node, where the check is left out. Indexing the map gives 0 for a
        // target not seen before, so a first request is expected to count 1.
        if (auto targets = rig_->node_targets()) {
            EXPECT_EQ((*targets)[c.target], (*targets_before)[c.target] + 1)
                << "the node was not asked for " << c.target;
        }
    }
}

TEST_P(ProxyTunnelTest, BulkUploadAndDownloadAtOnceOverOneConnection) {
    // 64 << 20 is 67108864 bytes, or 64 MiB, in each direction.
    constexpr std::uint64_t kTotal = 64ull << 20;
    // Two different seeds give the directions different patterns, so bytes that ended up in the
    // wrong direction would not match the expected digest.
    constexpr std::uint64_t kUpSeed = 0x5eed0001, kDownSeed = 0x5eed0002;

    // Both sockets are made inside the namespace; the threads that use them need not be.
    int listener = -1;
    std::uint16_t port = 0;
    testing_support::inside(*rig_->ns_, [&] {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, kWebIp, &sa.sin_addr);
        socklen_t len = sizeof sa;
        // The port in sa is still zero, so the kernel picks a free one and getsockname reads it
        // back for the SOCKS5 request. The lambda throws on failure because an ASSERT would only
        // return from the lambda.
        if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(listener, 4) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            throw std::runtime_error(std::string("bulk listener: ") + std::strerror(errno));
        port = ntohs(sa.sin_port);
    });
    ASSERT_GT(port, 0);

    const auto before = rig_->tessel_stats();
    const bool half_close = GetParam().half_close;
    Leg server_in, server_out;
    // Stays -1 when the wait for the client's end is not made, so it cannot be mistaken for the 0
    // of a proper end of stream.
    ssize_t server_end = -1;
    std::thread server([&] {
        pollfd p{listener, POLLIN, 0};
        // The limit of 30 s lets this thread finish, and so the join below, when the tunnel never
        // delivers a connection.
        if (::poll(&p, 1, 30000) != 1) {
            server_in.error = "no connection reached the server";
            return;
        }
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        set_io_limit(fd, 60s);
        // Sending has its own thread so that both directions really run at once. If each side sent
        // everything before it read, both could block as soon as the buffers between them were
        // full.
        std::thread sender([&] { server_out = send_pattern(fd, kDownSeed, kTotal); });
        server_in = receive_exactly(fd, kTotal);
        // The client half-closes after its last byte, while this side may still be sending.
        std::uint8_t extra = 0;
        // A recv of 0 is the client's half-close arriving. Backends that cannot carry one are left
        // out, since the wait would only run into a timeout.
        if (half_close && server_in.bytes == kTotal) server_end = ::recv(fd, &extra, 1, 0);
        sender.join();
        ::close(fd);
    });

    const int client =
        testing_support::inside(*rig_->ns_, [] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    set_io_limit(client, 60s);
    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons(kSocksPort);
    // Loopback here is that of the rig's namespace, because the socket was created in there.
    proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy), 0)
        << std::strerror(errno);

    const auto start = std::chrono::steady_clock::now();
    const auto reply = socks5_connect(client, kWebIp, port);
    Leg client_out, client_in;
    // Data flows only after a reply code of 0. Otherwise the legs stay empty and the server thread
    // ends by its own time limit.
    if (reply && (*reply)[1] == 0) {
        std::thread sender([&] {
            client_out = send_pattern(client, kUpSeed, kTotal);
            ::shutdown(client, SHUT_WR);
        });
        client_in = receive_exactly(client, kTotal);
        sender.join();
    }
    // After this the server's results may be read without a lock, and its side of the connection
    // is closed.
    server.join();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // After the last byte the server closed: the end reaches the client, and nothing more.
    std::uint8_t extra = 0;
    // Only a complete download makes this read meaningful: 0 is the end of the stream, 1 would be
    // a surplus byte. An incomplete one gives -1 and fails the check below.
    const ssize_t after = client_in.bytes == kTotal ? ::recv(client, &extra, 1, 0) : -1;
    ::close(client);
    ::close(listener);

    // The server thread is joined and both sockets are closed by now, so a fatal failure may
    // return from here on without leaving anything behind.
    ASSERT_TRUE(reply) << "SOCKS5 exchange broke off";
    ASSERT_EQ((*reply)[1], 0) << "SOCKS5 reply code";
    EXPECT_EQ(client_out.error, "");
    EXPECT_EQ(server_out.error, "");
    EXPECT_EQ(server_in.bytes, kTotal) << server_in.error;
    EXPECT_EQ(client_in.bytes, kTotal) << client_in.error;
    // The expected digest is computed anew from the seed and the length, so neither end has to
    // keep 64 MiB for a comparison.
    EXPECT_EQ(server_in.digest, pattern_digest(kUpSeed, kTotal)) << "upload arrived altered";
    EXPECT_EQ(client_in.digest, pattern_digest(kDownSeed, kTotal)) << "download arrived altered";
    EXPECT_EQ(after, 0) << "expected the end of the stream after the download";
    if (half_close) {
        EXPECT_EQ(server_end, 0) << "the client's end of sending did not reach the server";
    }
    const auto stats = rig_->tessel_stats();
    // The whole exchange counts as a single proxied connection, whatever its volume.
    EXPECT_EQ(ProxyRig::stat(stats, "routeProxy"), ProxyRig::stat(before, "routeProxy") + 1);
    EXPECT_EQ(ProxyRig::stat(stats, "routeDirect"), ProxyRig::stat(before, "routeDirect"));
    std::cout << "[ bulk     ] " << GetParam().name << ": 2 x 64 MiB in " << elapsed.count() << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(Nodes, ProxyTunnelTest, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
