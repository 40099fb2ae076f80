/*
 * Builds a two-namespace network for TUN tests, runs tessel and its servers in it, and reads back
 * which path the traffic took. build() lays out links, resolver files and certificates before it
 * starts the servers that depend on them, and the node comes last. start_tessel() needs a built
 * world and stores the API address that stats() and post() use. curl() sends traffic from the
 * client, while access_log() and node_targets() show where it arrived. WorldShelf keeps built
 * worlds under a key and hands one out again only while it passes as_built().
 */
#include "tun_world.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "crypto/bytes.hpp"
#include "support/byte_stream.hpp"

namespace tun_world {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing_support::eventually;
using testing_support::NetNs;
using testing_support::Process;

// Goes into tessel's environment and into the header of stats() and post(), so both sides must use
// this one constant.
constexpr const char* kApiToken = "tun-world-token";

std::string api_bearer() { return std::string("Authorization: Bearer ") + kApiToken; }

// BRENLOW_TEST_BIN_DIR runs the same tests against programs of another build (a Release one).
fs::path bin(const char* program) {
    // A variable that is set but empty counts as unset and falls through to the compiled-in
    // folder.
    if (const char* dir = std::getenv("BRENLOW_TEST_BIN_DIR"); dir && *dir) return fs::path(dir) / program;
    return fs::path(BRENLOW_BIN_DIR) / program;
}

// A file that can't be opened reads as an empty string, so access_log() returns no lines when
// there is no log yet.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Stops at the first thing that is missing and names only that one; *missing stays untouched when
// the result is true.
bool programs_available(std::string* missing) {
    for (const char* p : {"/usr/sbin/nginx", "/usr/sbin/dnsmasq", "/usr/bin/dig", "/usr/bin/curl"})
        if (!fs::exists(p)) {
            *missing = p;
            return false;
        }
    if (!fs::exists("/dev/net/tun")) {
        *missing = "/dev/net/tun";
        return false;
    }
    return true;
}

// Runs once per world: start_nginx() appends to page_, so a second run would double the expected
// page. A failed step leaves the world part-built, which tear_down() can still clean up.
void TunWorld::build() {
    up_.emplace(NetNs::create("tup"));
    cl_.emplace(NetNs::create("tcl"));
    up_->link(*cl_, "up0", std::string(kUpIp) + "/24", "eth0", std::string(kClientIp) + "/24");
    cl_->must({"ip", "route", "add", "default", "via", kUpIp});
    // Another interface with routes of its own, which tessel must leave alone.
    cl_->must({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan0p"});
    cl_->must({"ip", "addr", "add", "10.0.0.1/8", "dev", "lan0"});
    cl_->must({"ip", "link", "set", "lan0p", "up"});
    cl_->must({"ip", "link", "set", "lan0", "up"});
    cl_->must({"ip", "route", "add", "192.0.2.0/24", "via", "10.0.0.254", "dev", "lan0"});
    // As local addresses of the upstream, these are answered there: the client's packets reach
    // them over its default route and need no forwarding.
    for (const char* ip : {kWebIp, kDirectIp, kRejectIp})
        up_->must({"ip", "addr", "add", std::string(ip) + "/32", "dev", "lo"});

    // By the ip netns convention, files in /etc/netns/<name> are laid over /etc for programs run
    // in that namespace, so they are written before any server starts.
    up_etc_ = fs::path("/etc/netns") / up_->name();
    cl_etc_ = fs::path("/etc/netns") / cl_->name();
    fs::create_directories(up_etc_);
    fs::create_directories(cl_etc_);
    std::ofstream(up_etc_ / "hosts") << "127.0.0.1 localhost\n"
                                     << kWebIp << " " << kWebHost << "\n"
                                     << kDirectIp << " " << kDirectHost << "\n";
    std::ofstream(up_etc_ / "resolv.conf") << "nameserver " << kUpIp << "\n";
    // The test hosts are left out on purpose of the lookup path: client programs have to ask DNS
    // for them, which is the traffic under test.
    std::ofstream(cl_etc_ / "hosts") << "127.0.0.1 localhost\n";
    std::ofstream(cl_etc_ / "resolv.conf") << "nameserver " << kUpIp << "\n";

    static int worlds = 0;  // several worlds of one backend may live at once
    // Process id, backend name and counter keep the folders apart, as in
    // brenlow-tun-4711-ovra2_native-0 and then -1. The counter runs across all backends.
    root_ = fs::temp_directory_path() /
            fmt::format("brenlow-tun-{}-{}-{}", ::getpid(), backend_.name, worlds++);
    // A folder left by an earlier process with the same id would otherwise bring old state and
    // logs into this world.
    fs::remove_all(root_);
    fs::create_directories(root_ / "www");
    fs::create_directories(root_ / "state");
    ca_ = std::make_unique<testing_support::TestCa>(root_ / "ca");
    // nginx and the nodes share this one certificate, so it names node.test, the SNI that
    // node_config() sets, besides the web hosts and the addresses.
    leaf_ = ca_->issue("server", {"node.test", kWebHost, kDirectHost}, {kUpIp, kWebIp, kDirectIp, kRejectIp});

    // A fatal gtest failure returns only from the function it occurs in; the wrapper makes build()
    // stop as well, so no later server starts on a broken base.
    ASSERT_NO_FATAL_FAILURE(start_dnsmasq());
    if (options_.udp_resolver) {
        ASSERT_NO_FATAL_FAILURE(start_udp_resolver());
    }
    ASSERT_NO_FATAL_FAILURE(start_nginx());
    ASSERT_NO_FATAL_FAILURE(start_node());
}

// Works on a part-built world too. tessel goes first, while its node and resolver still answer,
// then the servers, then the namespaces they ran in, and the files last. A failed assertion in
// stop_tessel() returns only from there, so the rest is still cleaned up.
void TunWorld::tear_down() {
    if (tessel_.pid() > 0 && tessel_.running()) stop_tessel();
    for (auto& p : extra_nodes_) stop(p);
    extra_nodes_.clear();
    for (auto* p : {&second_node_, &node_, &nginx_, &udp_dns_, &dnsmasq_}) stop(*p);
    cl_.reset();
    up_.reset();
    // With an error code, remove_all reports a failure here instead of throwing, so one stuck
    // folder doesn't keep the others from being removed.
    std::error_code ignored;
    for (const auto& dir : {up_etc_, cl_etc_, root_})
        if (!dir.empty()) fs::remove_all(dir, ignored);
}

// Asks with SIGTERM and allows 15 seconds. The exit status isn't checked, only that the program
// ends and that its stderr holds no sanitizer report.
void TunWorld::stop(Process& p) {
    if (p.pid() < 0) return;
    p.signal(SIGTERM);
    EXPECT_TRUE(p.wait(15s));
    const auto err = p.err();
    // The common part of names such as AddressSanitizer and LeakSanitizer. It is searched after
    // the wait, so reports written at exit count too.
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    p = Process();
}

// Builds the client side of what node_argv() sets up on the server side: password, keys, ports and
// carrier have to agree between the two.
json::object TunWorld::node_config(const Backend& backend, std::uint16_t port) const {
    json::object c{{"mode", "tun"},
                   {"server", kUpIp},
                   {"server_port", port},
                   {"password", "pw"},
                   {"proxy_port", 17890},
                   {"socks_port", 17891},
                   {"tun_mtu", 1400},
                   {"fakeip_state_path", (root_ / "fakeip-state.json").string()}};
    // The direct and reject targets each get a rule by name and one by address, so a connection
    // can match through its host name or through its bare IP.
    json::array rules;
    rules.push_back(json::object{{"type", "domain_exact"}, {"value", kDirectHost}, {"action", "direct"}});
    rules.push_back(json::object{{"type", "ip_cidr"}, {"value", std::string(kDirectIp) + "/32"}, {"action", "direct"}});
    rules.push_back(json::object{{"type", "domain_exact"}, {"value", kRejectHost}, {"action", "reject"}});
    rules.push_back(json::object{{"type", "ip_cidr"}, {"value", std::string(kRejectIp) + "/32"}, {"action", "reject"}});
    c["extra_rules"] = std::move(rules);
    switch (backend.protocol) {
        case Protocol::Ovra2:
            c["type"] = "ovra_v2";
            c["ovra_v2_edge_psk"] = kPsk;
            c["ovra_v2_transport"] = backend.carrier;
            c["ovra_v2_carrier_sni"] = "node.test";
            // An empty mode leaves the key out, so tessel falls back to its own default.
            if (!options_.udp_lane_mode.empty()) c["udp_lane_mode"] = options_.udp_lane_mode;
            // Same condition as in node_argv(), which gives the node the matching --udp port and
            // --aead-key.
            if (options_.udp_lane_mode == "native") {
                c["udp_port"] = kNodeUdpPort;
                c["ovra_v2_aead_key"] = kAeadKey;
            }
            break;
        case Protocol::AnyTls:
            c["type"] = "anytls";
            c["sni"] = "node.test";
            break;
        case Protocol::Morph:
            c["type"] = "morph";
            c["sni"] = "node.test";
            c["auth_id"] = kMorphAuthId;
            // The key pair is made by node_argv() for the first Morph node. A configuration built
            // before that lacks the public key.
            if (morph_keys_) c["morph_static_pub"] = tessel::crypto::to_hex(morph_keys_->public_key);
            break;
    }
    return c;
}

std::map<std::string, std::string> TunWorld::tessel_env() const {
    return {{"BRENLOW_STATE_DIR", (root_ / "state").string()},
                // tessel runs as root here, whose console API wants a token.
                {"BRENLOW_API_TOKEN", kApiToken},
                {"BRENLOW_RESOLVER", "resolv.conf"},
                {"BRENLOW_DOMESTIC_DNS", fmt::format("{}:53", kUpIp)},
                // Nothing answers there: no query may leave for a public resolver.
                {"BRENLOW_DOH_ENDPOINTS", "203.0.113.53:443#doh.test"},
                {"BRENLOW_EXTRA_CA", ca_->ca_pem().string()},
                {"BRENLOW_TUN_NAT_SWEEP_MS", std::to_string(kNatSweep.count())},
                {"BRENLOW_TUN_NAT_IDLE_MS", std::to_string(kNatIdle.count())}};
}

// Each call overwrites tessel.json. The process belongs to the caller: tear_down() stops only the
// one held in tessel_.
Process TunWorld::spawn_tessel(const json::object& config) {
    const auto path = root_ / "tessel.json";
    std::ofstream(path) << json::serialize(config);
    Process::Options opts;
    opts.cwd = root_.string();
    opts.env = tessel_env();
    return cl_->spawn({bin("tessel").string(), "-config", path.string()}, opts);
}

void TunWorld::start_tessel() {
    tessel_ = spawn_tessel(tessel_config());
    const auto line = tessel_.read_line_starting("API:", 30s);
    ASSERT_TRUE(line) << "no API line; stdout:\n" << tessel_.out() << "\nstderr:\n" << tessel_.err();
    api_ = line->substr(4);
    // The API line alone doesn't prove that the routes are in place, so they get a wait of their
    // own, up to 30 seconds more.
    ASSERT_TRUE(eventually([&] { return tun_up(); }, 30s))
        << "the split routes never appeared:\n" << routes() << "\n" << tessel_.out() << tessel_.err();
}

bool TunWorld::tun_up() {
    const auto out = tessel_.out();
    const auto table = routes();
    return out.find("SystemTCP on") != std::string::npos &&
           table.find("0.0.0.0/1 dev Ovra") != std::string::npos &&
           table.find("128.0.0.0/1 dev Ovra") != std::string::npos;
}

void TunWorld::stop_tessel() {
    tessel_.signal(SIGINT);
    const auto status = tessel_.wait(30s);
    ASSERT_TRUE(status) << "tessel did not stop after SIGINT";
    // Death by a signal fails here too, since `exited` is then false whatever the code says.
    EXPECT_TRUE(status->exited && status->code == 0)
        << "exit " << status->code << "\n" << tessel_.out() << tessel_.err();
    const auto err = tessel_.err();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    tessel_ = Process();
}

// curl runs without -f, so an HTTP error still exits with 0 and its body reaches the parser. A
// body that isn't a JSON object throws.
json::object TunWorld::stats() const {
    const auto r = cl_->run({"curl", "-sS", "--max-time", "10", "-H", api_bearer(), "http://" + api_ + "/stats"});
    EXPECT_EQ(r.status.code, 0) << r.err;
    return json::parse(r.out).as_object();
}

json::value TunWorld::post(const std::string& path, const json::value& body) const {
    // The body is passed as an argument. Serialized JSON can't begin with '@', which curl would
    // take as a file name.
    const auto r = cl_->run({"curl", "-sS", "--max-time", "30", "-H", api_bearer(), "-H", "Content-Type: application/json",
                             "--data-binary", json::serialize(body), "http://" + api_ + path},
                            40s);
    EXPECT_EQ(r.status.code, 0) << r.err;
    json::error_code ec;
    auto v = json::parse(r.out, ec);
    // An empty or non-JSON answer comes back as a JSON string instead of throwing, so callers can
    // check plain-text replies as well.
    if (ec) return json::string(r.out);
    return v;
}

// Gets body and status from one output: -w appends a newline and the code, so "hello\n200" splits
// into body "hello" and status 200. Splitting at the last newline keeps those of the body itself.
// Without an HTTP response curl prints 000, which gives status 0, and `code` tells why.
TunWorld::Reply TunWorld::curl(std::vector<std::string> args) const {
    std::vector<std::string> argv{"curl",  "-sS", "--max-time", "20", "--cacert", ca_->ca_pem().string(),
                                  "-o",    "-",   "-w",         "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = cl_->run(argv, 40s);
    Reply reply;
    reply.code = r.status.code;
    reply.error = r.err;
    const auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return reply;
    reply.body = r.out.substr(0, nl);
    reply.status = std::atoi(r.out.c_str() + nl + 1);
    return reply;
}

// nginx logs a request when it ends, so the line may appear shortly after the client already has
// its answer.
std::vector<std::string> TunWorld::access_log() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(root_ / "nginx" / "access.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs in the upstream namespace because the status address is that namespace's loopback. If the
// node doesn't answer, the empty output makes the parser throw.
json::object TunWorld::ovra2_status(std::uint16_t status_port) const {
    const auto r = up_->run({"curl", "-s", fmt::format("http://127.0.0.1:{}/stats", status_port)});
    return json::parse(r.out).as_object();
}

// An empty map means that the node was asked for nothing, nullopt that its kind can't tell. Only
// the main node is read, not the second or extra ones.
std::optional<std::map<std::string, std::uint64_t>> TunWorld::node_targets() {
    std::map<std::string, std::uint64_t> seen;
    switch (backend_.protocol) {
        case Protocol::Ovra2: {
            // Adds up over the listeners: a target counted 3 times on one and 2 times on another
            // gives 5.
            for (const auto& [listener, counters] : ovra2_status())
                if (const auto* hosts = counters.as_object().if_contains("target_hosts"))
                    for (const auto& [target, n] : hosts->as_object())
                        seen[std::string(target)] += n.to_number<std::uint64_t>();
            return seen;
        }
        case Protocol::AnyTls: {
            std::istringstream lines(node_.out());
            // The 8 is the length of " target=". The key is everything from there to the end of
            // the line, so the target has to be the last field of a STREAM line.
            for (std::string line; std::getline(lines, line);)
                if (line.starts_with("STREAM ")) ++seen[line.substr(line.find(" target=") + 8)];
            return seen;
        }
        case Protocol::Morph:
            break;
    }
    return std::nullopt;
}

// Gives 0 for a Morph node as well, so there 0 doesn't mean that no request came.
std::uint64_t TunWorld::node_requests() {
    std::uint64_t n = 0;
    if (auto t = node_targets())
        for (const auto& [_, count] : *t) n += count;
    return n;
}

void TunWorld::start_dnsmasq() {
    // Without resolv.conf and hosts, dnsmasq knows just the names given here. kRejectHost gets the
    // web server's address, which no address rule rejects, so a refusal of that host comes from
    // the rule on its name.
    dnsmasq_ = up_->spawn({"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                           std::string("--listen-address=") + kUpIp,
                           "--pid-file=" + (root_ / "dnsmasq.pid").string(),
                           fmt::format("--address=/{}/{}", kWebHost, kWebIp),
                           fmt::format("--address=/{}/{}", kDirectHost, kDirectIp),
                           fmt::format("--address=/{}/{}", kRejectHost, kWebIp)});
    // Compares the printed answer, because dig also exits with 0 when the name doesn't exist.
    ASSERT_TRUE(eventually(
        [&] {
            return up_->run({"dig", "+short", "+time=1", "+tries=1", std::string("@") + kUpIp, kWebHost}).out ==
                   std::string(kWebIp) + "\n";
        },
        15s))
        << dnsmasq_.err();
}

// The main dnsmasq doesn't know kUdpDnsName, so an answer for it can only come from this instance.
// Its own port and pid file let both run side by side.
void TunWorld::start_udp_resolver() {
    udp_dns_ = up_->spawn({"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                           fmt::format("--port={}", kUdpDnsPort), fmt::format("--listen-address={},{}", kWebIp, kDirectIp),
                           "--pid-file=" + (root_ / "udp-dnsmasq.pid").string(),
                           fmt::format("--address=/{}/{}", kUdpDnsName, kUdpDnsAnswer)});
    // Both addresses are probed, since tests may use either: one is proxied, the other goes
    // Direct.
    for (const char* ip : {kWebIp, kDirectIp}) {
        ASSERT_TRUE(eventually(
            [&] {
                return up_->run({"dig", "+short", "+time=1", "+tries=1", "-p", std::to_string(kUdpDnsPort),
                                 std::string("@") + ip, kUdpDnsName})
                           .out == std::string(kUdpDnsAnswer) + "\n";
            },
            15s))
            << udp_dns_.err();
    }
}

void TunWorld::start_nginx() {
    // Numbered lines make lost or swapped parts visible in a comparison. Each has 65 bytes, so the
    // page is 650,000 bytes long and doesn't arrive in a single packet.
    for (int i = 0; i < 10000; ++i)
        page_ += fmt::format("{:05} one line of the page that nginx serves through the adapter\n", i);
    std::ofstream(root_ / "www" / "page.txt", std::ios::binary) << page_;
    // 6 MiB, or 6,291,456 bytes, kept in memory so tests can compare a download with big().
    big_.resize(kBigFileSize);
    testing_support::Pattern(0xb16).fill(std::span(reinterpret_cast<std::uint8_t*>(big_.data()), big_.size()));
    std::ofstream(root_ / "www" / "big.bin", std::ios::binary) << big_;

    const auto dir = root_ / "nginx";
    fs::create_directories(dir / "tmp");
    // Doubled braces are fmt's escape for the single ones nginx needs. With no daemon and no
    // master, the spawned process is nginx itself, so the SIGTERM from stop() reaches it. The temp
    // paths stay inside the world's folder instead of nginx's built-in locations.
    std::ofstream(dir / "nginx.conf") << fmt::format(
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid {dir}/nginx.pid;\n"
        "error_log {dir}/error.log;\nevents {{ worker_connections 256; }}\n"
        "http {{\n  log_format peers '$remote_addr $host $request_uri';\n"
        "  access_log {dir}/access.log peers;\n  client_body_temp_path {tmp};\n"
        "  proxy_temp_path {tmp};\n  fastcgi_temp_path {tmp};\n  uwsgi_temp_path {tmp};\n"
        "  scgi_temp_path {tmp};\n  server {{\n    listen 80;\n    listen 443 ssl;\n"
        "    ssl_certificate {cert};\n    ssl_certificate_key {key};\n    root {www};\n  }}\n}}\n",
        fmt::arg("dir", dir.string()), fmt::arg("tmp", (dir / "tmp").string()),
        fmt::arg("cert", leaf_.cert.string()), fmt::arg("key", leaf_.key.string()),
        fmt::arg("www", (root_ / "www").string()));
    // -e sets the error log for the time before the configuration is read, when nginx would open
    // its built-in path.
    nginx_ = up_->spawn({"/usr/sbin/nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                         (dir / "error.log").string()});
    // Any HTTP answer will do: there is no index page, so "/" gives an error status, yet curl
    // exits with 0. These probes leave lines in the access log before the first test runs.
    ASSERT_TRUE(eventually(
        [&] {
            return up_->run({"curl", "-s", "-o", "/dev/null", fmt::format("http://{}/", kWebIp)}).status.code == 0;
        },
        15s))
        << nginx_.err();
}

// Returns the command line and puts into *ready the start of the line that the program prints once
// it listens. Callers wait for that line before they use the node.
std::vector<std::string> TunWorld::node_argv(const Backend& backend, std::uint16_t port, std::string* ready,
                                             std::uint16_t status_port) {
    const std::string listen = fmt::format("{}:{}", kUpIp, port);
    std::vector<std::string> argv;
    switch (backend.protocol) {
        case Protocol::Ovra2:
            argv = {bin("ovra2_node").string(), "--edge-psk", kPsk, "--password", "pw", "--cert",
                    leaf_.cert.string(), "--key", leaf_.key.string(), "--status-port",
                    std::to_string(status_port), "--threads", "2", "--listen",
                    std::string(backend.carrier) + "://" + listen};
            if (options_.udp_lane_mode == "native")
                argv.insert(argv.end(), {"--udp", fmt::format("{}:{}", kUpIp, kNodeUdpPort), "--aead-key", kAeadKey});
            *ready = "READY";
            break;
        case Protocol::AnyTls:
            argv = {bin("anytls_node").string(), "--cert", leaf_.cert.string(), "--key", leaf_.key.string(),
                    "--password", "pw", "--threads", "2", "--log-sessions", "--listen", listen};
            *ready = "LISTEN ";
            break;
        case Protocol::Morph:
            // Made once and then reused, so a restarted node keeps the key that a running tessel
            // already has in its configuration.
            if (!morph_keys_) morph_keys_ = tessel::crypto::x25519_generate_keypair();
            argv = {bin("morph_node").string(), "--cert", leaf_.cert.string(), "--key", leaf_.key.string(),
                    "--static-key", tessel::crypto::to_hex(morph_keys_->private_key), "--auth-id",
                    std::to_string(kMorphAuthId), "--threads", "2", "--listen", listen};
            *ready = "morph_node listening on ";
            break;
    }
    return argv;
}

// Also does the first start, from start_node(). The old process is killed first because the new
// one listens on the same port. options_.node_args go to this node alone, not to the extra or
// second ones.
void TunWorld::restart_node() {
    node_.kill();
    std::string ready;
    auto argv = node_argv(backend_, kNodePort, &ready);
    argv.insert(argv.end(), options_.node_args.begin(), options_.node_args.end());
    node_ = up_->spawn(argv);
    ASSERT_TRUE(node_.read_line_starting(ready, 20s)) << backend_.name << " node did not start again: " << node_.err();
}

void TunWorld::start_node() {
    ASSERT_NO_FATAL_FAILURE(restart_node());
    std::string ready;
    for (const auto& extra : options_.extra_nodes) {
        // The process is stored before the wait, so tear_down() also stops a node that never
        // became ready.
        auto& p = extra_nodes_.emplace_back(up_->spawn(node_argv(extra.backend, extra.port, &ready, extra.status_port)));
        ASSERT_TRUE(p.read_line_starting(ready, 20s)) << extra.backend.name << " node on " << extra.port
                                                       << " did not start: " << p.err();
    }
    if (!options_.second_anytls_node) return;
    const Backend anytls{"anytls", Protocol::AnyTls, ""};
    second_node_ = up_->spawn(node_argv(anytls, kSecondNodePort, &ready));
    ASSERT_TRUE(second_node_.read_line_starting(ready, 20s)) << "second node did not start: " << second_node_.err();
}

namespace {

// Ends the shelved worlds after the last test, while the test program can still report.
class ShelfEnvironment : public ::testing::Environment {
  public:
    void TearDown() override { WorldShelf::instance().clear(); }
};

// Registered during static initialization, ahead of the test run. gtest takes ownership of the
// object, so nothing here deletes it.
[[maybe_unused]] const auto* const kShelfEnvironment = ::testing::AddGlobalTestEnvironment(new ShelfEnvironment);

}  // namespace

WorldShelf& WorldShelf::instance() {
    static WorldShelf shelf;
    return shelf;
}

// A world with tessel is judged by the running process alone, because its saved routes date from
// before tessel changed them. A bare world must match its saved routes and resolver file exactly.
bool WorldShelf::as_built(Entry& e) const {
    auto& w = *e.world;
    const bool tessel_running = w.tessel().pid() > 0 && w.tessel().running();
    if (e.with_tessel) return tessel_running;
    return !tessel_running && w.routes() == e.routes && w.resolv_conf() == e.resolv;
}

// Options are not part of the key, which looks like "ovra2_native/bare/" plus the variant. Tests
// with different options therefore need different variants, or they get a world built with the
// other settings.
void WorldShelf::take(const Backend& backend, const Options& options, bool with_tessel, TunWorld*& out,
                      const std::string& variant) {
    out = nullptr;
    const std::string key = fmt::format("{}/{}/{}", backend.name, with_tessel ? "tessel" : "bare", variant);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->key != key) continue;
        if (as_built(*it)) {
            out = it->world.get();
            return;
        }
        // Tears down before erasing, since the entry owns the world. The loop must end afterwards
        // because erase invalidates the iterator.
        it->world->tear_down();
        entries_.erase(it);
        break;
    }
    auto& e = entries_.emplace_back(Entry{key, with_tessel, std::make_unique<TunWorld>(backend, options), {}, {}});
    // Set before the build, so after a failure the caller still holds the pointer that give_back()
    // needs to remove the part-built world. It stays valid when the vector grows, as the world
    // lives behind a unique_ptr.
    out = e.world.get();
    ASSERT_NO_FATAL_FAILURE(e.world->build());
    // Taken before tessel starts, so they describe the client's untouched state.
    e.routes = e.world->routes();
    e.resolv = e.world->resolv_conf();
    if (with_tessel) {
        ASSERT_NO_FATAL_FAILURE(e.world->start_tessel());
    }
}

// A passed test needs no action, because take() never removes the entry it hands out. For a failed
// one the world is destroyed here, and the caller's pointer is dead afterwards.
void WorldShelf::give_back(TunWorld* world, bool failed) {
    if (!failed || !world) return;
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->world.get() == world) {
            it->world->tear_down();
            entries_.erase(it);
            return;
        }
}

// Teardown runs while the namespaces and processes are still owned by the entries. A second call
// finds an empty shelf and does nothing.
void WorldShelf::clear() {
    for (auto& e : entries_) e.world->tear_down();
    entries_.clear();
}

}  // namespace tun_world
