// tessel as the app's child process: a console run inside a fresh network namespace, driven
// over its control API with curl, with an ovra2 test node and a small web server beside it.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/netns.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing_support::NetNs;
using testing_support::Process;

namespace {

// The node gets this on its command line and tessel in its configuration, so both sides must use
// the same constant.
constexpr const char* kPsk = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// Fixed numbers work because each test runs in its own network namespace, where the host's
// listeners don't take ports.
constexpr std::uint16_t kHttpPort = 17890, kSocksPort = 17891, kWebPort = 18080;
// tessel runs here as root, whose console API wants a token.
constexpr const char* kApiToken = "console-test-token";
// start_node listens on the first two. Nothing here listens on kRefusingPort, so it serves for
// failed dials and for tests that need a configuration but no node.
constexpr std::uint16_t kNodePort = 19001, kSecondNodePort = 19002, kRefusingPort = 19009;

// A file that can't be opened reads as an empty string, so a test proves that a file exists by
// looking for text in it.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// The lines of `text` that start with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    // getline drops the line feed, so the lines come back without it; tests mostly use the size to
    // count "API:" lines.
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);)
        if (line.starts_with(prefix)) out.push_back(line);
    return out;
}

// The defaults give a console with both proxies. The TUN tests pass an empty mode, which tessel
// then reports as "tun".
json::object ovra2_config(std::uint16_t port, const char* mode = "proxy") {
    return {{"type", "ovra_v2"},       {"server", "127.0.0.1"},    {"server_port", port},
            {"password", "pw"},        {"ovra_v2_edge_psk", kPsk}, {"mode", mode},
            {"proxy_port", kHttpPort}, {"socks_port", kSocksPort}};
}

// status stays 0 when no HTTP answer came: curl prints 000 for a failed connection, which also
// parses to 0.
struct Reply {
    int status = 0;
    std::string body;
    std::string content_type;
};

// Gives each test its own namespace, folder and configuration path. A test starts its peers,
// writes the configuration, calls start_tessel and talks to the address that returns. The output
// and interrupt helpers dereference tessel_, so they need a started process; it stays in place
// after it exits, so its output can still be read.
class ConsoleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The skip returns before root_ is set, which is why TearDown checks for an empty path.
        if (!NetNs::available()) GTEST_SKIP() << "needs root and network namespaces";
        ns_.emplace(NetNs::create("con"));
        // The process id and the test name keep parallel runs apart; remove_all then clears what
        // an earlier process with the same id may have left.
        root_ = fs::temp_directory_path() / ("brenlow-console-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "conf");
        config_ = root_ / "conf" / "node.json";
    }
    void TearDown() override {
        // The order matters: the children are killed first, then the namespace they ran in goes,
        // and the folder they write to is removed last.
        tessel_.reset();
        peers_.clear();
        ns_.reset();
        if (!root_.empty()) fs::remove_all(root_);
    }

    void write_config(const std::string& text) const { std::ofstream(config_, std::ios::binary) << text; }
    void write_config(const json::object& c) const { write_config(json::serialize(c)); }

    // tessel writes its log beside this configuration file, so the tests look for tessel.log in
    // conf and not in the working directory.
    std::vector<std::string> tessel_argv() const {
        return {(fs::path(BRENLOW_BIN_DIR) / "tessel").string(), "-config", config_.string()};
    }
    Process::Options in_root() const {
        Process::Options o;
        o.cwd = root_.string();
        // TUN mode records its changes in the state folder and sets the namespace's resolver.
        o.env["BRENLOW_STATE_DIR"] = (root_ / "state").string();
        o.env["BRENLOW_RESOLVER"] = "resolv.conf";
        // Must match what bearer() sends. The test of a console without a token erases this entry
        // again.
        o.env["BRENLOW_API_TOKEN"] = kApiToken;
        return o;
    }

    std::string routes() const { return ns_->run({"ip", "-4", "route", "show", "table", "main"}).out; }
    // ip netns maps the files in /etc/netns/<name> over /etc inside the namespace, so this reads
    // the namespace's resolver from outside and not the host's.
    std::string resolv_conf() const {
        std::ifstream in(fs::path("/etc/netns") / ns_->name() / "resolv.conf");
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Starts tessel and reads its "API:" line; the address after it.
    std::string start_tessel() {
        tessel_.emplace(ns_->spawn(tessel_argv(), in_root()));
        auto line = tessel_->read_line_starting("API:", 20s);
        // A function that returns a value can't use ASSERT, so this records the failure with both
        // outputs and gives an empty address, which callers assert against.
        if (!line) {
            ADD_FAILURE() << "no API line; stdout:\n" << tessel_->out() << "\nstderr:\n" << tessel_->err();
            return {};
        }
        return line->substr(4);
    }

    // Waits until standard output holds `text`.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
        // out() holds everything since the start, so text printed before this call counts too and
        // returns at once.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (contains(tessel_->out(), text)) return true;
            std::this_thread::sleep_for(50ms);
        }
        // One last look, for text that arrived during the final sleep.
        return contains(tessel_->out(), text);
    }

    void start_node() {
        // The reference stays valid only until peers_ grows again, so it is used right here and
        // not kept.
        auto& node = peers_.emplace_back(
            ns_->spawn({(fs::path(BRENLOW_BIN_DIR) / "ovra2_node").string(), "--edge-psk", kPsk, "--password",
                        "pw", "--listen", "native://127.0.0.1:" + std::to_string(kNodePort), "--listen",
                        "native://127.0.0.1:" + std::to_string(kSecondNodePort)}));
        // Waiting for READY keeps a test from dialling before the node reports that it is up.
        ASSERT_TRUE(node.read_line_starting("READY", 20s)) << node.err();
    }

    void start_web_server() {
        fs::create_directories(root_ / "www");
        std::ofstream(root_ / "www" / "hello.txt") << "hello through the tunnel\n";
        peers_.push_back(ns_->spawn({"python3", "-m", "http.server", std::to_string(kWebPort), "--bind",
                                     "127.0.0.1", "--directory", (root_ / "www").string()}));
        // Fetches the page until it comes back, up to 100 tries with 50 ms between them; a refused
        // connection gives status 0 and counts as one more try.
        for (int i = 0; i < 100; ++i) {
            if (curl({"http://127.0.0.1:" + std::to_string(kWebPort) + "/hello.txt"}).status == 200) return;
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "web server did not come up";
    }

    // Runs curl in the namespace and splits its output into body and trailer. The -w format adds a
    // line feed, the status and the content type after the body, so "hello\n" arrives as
    // "hello\n\n200 text/plain".
    Reply curl(std::vector<std::string> args) const {
        std::vector<std::string> argv{"curl", "-s", "--max-time", "15",
                                      "-o",   "-",  "-w",         "\n%{http_code} %{content_type}"};
        argv.insert(argv.end(), args.begin(), args.end());
        // Longer than curl's own 15 s limit, so a slow request ends through curl and still prints
        // its trailer.
        auto r = ns_->run(argv, 30s);
        Reply reply;
        // The last line feed is the one -w added, whatever line feeds the body holds, so the body
        // comes back byte for byte, with its own final line feed.
        const auto nl = r.out.rfind('\n');
        if (nl == std::string::npos) return reply;
        reply.body = r.out.substr(0, nl);
        std::istringstream tail(r.out.substr(nl + 1));
        tail >> reply.status;
        // Reads the rest of the line, because a content type may hold spaces, as in "text/html;
        // charset=utf-8".
        std::getline(tail >> std::ws, reply.content_type);
        return reply;
    }
    static std::string bearer() { return std::string("Authorization: Bearer ") + kApiToken; }
    Reply get(const std::string& api, const std::string& path) const {
        return curl({"-H", bearer(), "http://" + api + path});
    }
    Reply post(const std::string& api, const std::string& path, const std::string& body) const {
        return curl({"-H", bearer(), "-H", "Content-Type: application/json", "--data-binary", body,
                     "http://" + api + path});
    }
    // The expectations don't stop the call: a wrong status is recorded and the body is parsed all
    // the same. A body that isn't JSON throws, which GoogleTest reports as a failure of the test.
    json::value get_json(const std::string& api, const std::string& path) const {
        auto r = get(api, path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.content_type, "application/json") << path;
        return json::parse(r.body);
    }
    // Expects 200 even for a refused request, since these routes report a refusal as an "error"
    // member in the body.
    json::value post_json(const std::string& api, const std::string& path, const std::string& body) const {
        auto r = post(api, path, body);
        EXPECT_EQ(r.status, 200) << path;
        return json::parse(r.body);
    }

    // Ctrl+C, and the exit status.
    testing_support::ExitStatus interrupt() {
        tessel_->signal(SIGINT);
        // Waiting for the exit before reading the outputs means they include what the shutdown
        // itself prints.
        auto status = tessel_->wait(20s);
        EXPECT_TRUE(status) << "tessel did not stop after SIGINT";
        EXPECT_EQ(tessel_->err(), "") << "nothing but the API's own stops goes to standard error";
        // After a timeout this gives exited false and code -1, so the caller's checks fail too and
        // no empty optional is read.
        return status.value_or(testing_support::ExitStatus{});
    }

    std::optional<NetNs> ns_;
    fs::path root_;
    fs::path config_;
    std::optional<Process> tessel_;
    std::vector<Process> peers_;
};

// Walks one console through its whole life: status, traffic, statistics, tests, profile, node
// switch, error answers, logs and shutdown. The steps build on each other: the statistics need the
// traffic before them, and the final counters include it.
TEST_F(ConsoleTest, ServesEveryRouteAndShutsDownOnCtrlC) {
    start_node();
    start_web_server();
    auto config = ovra2_config(kNodePort);
    // Both later configurations name this same file, so the console keeps one state file
    // throughout and the check after shutdown knows where to look.
    const auto fakeip_state = root_ / "conf" / "fakeip-state.json";
    config["fakeip_state_path"] = fakeip_state.string();
    write_config(config);
    const auto api = start_tessel();
    ASSERT_FALSE(api.empty());
    EXPECT_TRUE(api.starts_with("127.0.0.1:")) << api;

    auto status = get_json(api, "/status").as_object();
    // Pins the number of members, so a field added to or dropped from the answer shows up here.
    EXPECT_EQ(status.size(), 10u) << status;
    EXPECT_EQ(status.at("node").as_string(), "127.0.0.1:" + std::to_string(kNodePort));
    EXPECT_EQ(status.at("mode"), "proxy");
    EXPECT_EQ(status.at("running"), true);
    EXPECT_EQ(status.at("http_port"), kHttpPort);
    EXPECT_EQ(status.at("socks5_port"), kSocksPort);

    // Traffic through both proxies reaches the statistics.
    const std::string page = "http://127.0.0.1:" + std::to_string(kWebPort) + "/hello.txt";
    // -p makes curl open a CONNECT tunnel even for a plain http URL, so this covers the CONNECT
    // path of the HTTP proxy.
    EXPECT_EQ(curl({"-p", "-x", "http://127.0.0.1:" + std::to_string(kHttpPort), page}).body,
              "hello through the tunnel\n");
    EXPECT_EQ(curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(kSocksPort), page}).body,
              "hello through the tunnel\n");
    auto stats = get_json(api, "/stats").as_object();
    EXPECT_EQ(stats.at("running"), true);
    EXPECT_GT(stats.at("tx").to_number<std::uint64_t>(), 0u);
    EXPECT_GT(stats.at("rx").to_number<std::uint64_t>(), 0u);
    EXPECT_EQ(stats.at("ovra2Pools"), 1u);
    // The route adds "running" to the snapshot's 179 members; the Stats line at shutdown has no
    // such member and is checked for 179.
    EXPECT_EQ(stats.size(), 180u) << "the snapshot's members and running";

    EXPECT_GE(
        get_json(api, "/latency?server=127.0.0.1&port=" + std::to_string(kNodePort)).at("ms").as_int64(), 0);
    // A refused dial and a request without server and port both answer 200 with -1, not an HTTP
    // error.
    EXPECT_EQ(get_json(api, "/latency?server=127.0.0.1&port=" + std::to_string(kRefusingPort)).at("ms"), -1);
    EXPECT_EQ(get_json(api, "/latency").at("ms"), -1);

    // Empty lists check the shape of both answers without dialling: the plain route wraps the
    // results in an object, while the stream sends one line per result and so nothing at all.
    EXPECT_EQ(post(api, "/urltest", R"({"nodes":[]})").body, R"({"results":[]})");
    auto stream = post(api, "/urltest/stream", "[]");
    EXPECT_EQ(stream.status, 200);
    EXPECT_EQ(stream.content_type, "application/x-ndjson");
    EXPECT_EQ(stream.body, "");

    // This configuration lacks required fields. The answer is still 200, with the reason in
    // "error".
    auto bad_profile = post_json(api, "/set-routing-profile", R"({"config":{"mode":"proxy"}})");
    EXPECT_TRUE(bad_profile.at("error").as_string().starts_with("bad config: ")) << bad_profile;
    json::object profile_config{
        {"server_port", 1}, {"routing_mode", "global"}, {"fakeip_state_path", fakeip_state.string()}};
    auto profile = post_json(api, "/set-routing-profile", json::serialize(profile_config));
    EXPECT_EQ(profile.at("ok"), true) << profile;
    // The console started without a routing mode in its configuration, so "global" counts as a
    // change.
    EXPECT_EQ(profile.at("changed"), true);
    EXPECT_EQ(profile.at("mode"), "global");

    // After a switch the status names the node now dialled, and traffic goes through it.
    auto second = ovra2_config(kSecondNodePort);
    second["fakeip_state_path"] = fakeip_state.string();
    // Wraps the configuration in a "config" member. The test of request paths posts the bare
    // object to the same route, so both forms are covered.
    json::object to{{"config", second}};
    auto switched = post_json(api, "/switch", json::serialize(to));
    EXPECT_EQ(switched, (json::object{{"ok", true}}));
    EXPECT_EQ(get_json(api, "/status").at("node").as_string(),
              "127.0.0.1:" + std::to_string(kSecondNodePort));
    EXPECT_EQ(curl({"-p", "-x", "http://127.0.0.1:" + std::to_string(kHttpPort), page}).body,
              "hello through the tunnel\n");

    // /switch exists but takes POST, hence 405; an unknown path gives 404.
    EXPECT_EQ(get(api, "/switch").status, 405);
    EXPECT_EQ(get(api, "/nowhere").status, 404);
    // With no Content-Type given, curl labels the data application/x-www-form-urlencoded, which
    // the JSON route turns away with 415.
    auto form = curl({"-H", bearer(), "--data-binary", "[]", "http://" + api + "/urltest"});
    EXPECT_EQ(form.status, 415);
    EXPECT_EQ(form.body, "Expected request with `Content-Type: application/json`");

    // Reading /logs takes the lines out: the first answer must hold the start-up line, and the
    // second must not bring it again.
    auto logs = get_json(api, "/logs").as_array();
    bool announced = false;
    for (const auto& l : logs)
        announced = announced || contains(std::string(l.as_string()), "INFO API server on " + api);
    EXPECT_TRUE(announced) << logs;
    const auto later = get_json(api, "/logs");
    for (const auto& l : later.as_array())
        EXPECT_FALSE(contains(std::string(l.as_string()), "API server on")) << "a second /logs repeats lines";

    // Removes any copy saved earlier, so the file found after the exit can only come from the
    // shutdown.
    fs::remove(fakeip_state);
    auto exit = interrupt();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 0);
    EXPECT_TRUE(slurp(fakeip_state).starts_with(R"({"version":1,)"))
        << "the shutdown saves the fake-IP state";
    const auto out = tessel_->out();
    EXPECT_EQ(lines_starting(out, "API:").size(), 1u);
    EXPECT_TRUE(contains(out, " INFO Shutting down...\n"));
    EXPECT_TRUE(contains(out, " INFO Routes cleaned up\n"));
    const auto stats_at = out.find(" INFO Stats: ");
    ASSERT_NE(stats_at, std::string::npos) << out;
    const auto stats_end = out.find('\n', stats_at);
    // " INFO Stats: " is 13 characters long, so the JSON starts 13 after the match and runs to the
    // line feed; the same 13 comes off the length.
    auto last = json::parse(out.substr(stats_at + 13, stats_end - stats_at - 13)).as_object();
    EXPECT_GT(last.at("rx").to_number<std::uint64_t>(), 0u);
    EXPECT_EQ(last.size(), 179u);

    // The log file beside the configuration holds the same lines, and never the API line.
    const auto log = slurp(root_ / "conf" / "tessel.log");
    EXPECT_TRUE(contains(log, "INFO Tessel core build: git="));
    // Names the first node although the console ended on the second, because this line is written
    // at start-up, before the switch.
    EXPECT_TRUE(
        contains(log, "INFO Tessel: mode=proxy type=ovra_v2 server=127.0.0.1:" + std::to_string(kNodePort)));
    EXPECT_TRUE(contains(log, "INFO API server on " + api));
    EXPECT_TRUE(contains(log, " INFO Stats: {"));
    EXPECT_TRUE(lines_starting(log, "API:").empty());
}

// What an image tag on any web page sends to the HTTP proxy, and its SOCKS5 and CONNECT forms:
// a target that is one of tessel's own listeners is refused at once, and the listeners serve on.
TEST_F(ConsoleTest, AProxyTargetThatIsOneOfTesselsOwnListenersIsRefused) {
    start_node();
    start_web_server();
    write_config(ovra2_config(kNodePort));
    const auto api = start_tessel();
    ASSERT_FALSE(api.empty());
    // The console chooses its API port, so it is cut from the address after the last colon.
    const std::string api_port = api.substr(api.rfind(':') + 1);
    const std::string http = std::to_string(kHttpPort), socks = std::to_string(kSocksPort);
    // Sends each request to the listener at its port, all at once, and gives each answer: what
    // came until the connection closed, 64 bytes, or 5 s passed (empty when nothing came). One
    // after another, the answers that leave the connection open would cost 5 s each.
    const auto ask_all = [&](const std::vector<std::pair<std::string, std::string>>& asks) {
        // One thread per request writes its answer into its own slot, so the order of the answers
        // matches the order of the requests. Each is printed with a leading "=", which keeps an
        // empty answer visible as a line of its own.
        std::vector<std::string> argv{
            "python3", "-c",
            "import socket,sys,threading\n"
            "def ask(port,hexreq,out,i):\n"
            " got=b''\n"
            " try:\n"
            "  s=socket.create_connection(('127.0.0.1',int(port)),timeout=5)\n"
            "  s.sendall(bytes.fromhex(hexreq))\n"
            "  while len(got)<64:\n"
            "   b=s.recv(64)\n"
            "   if not b: break\n"
            "   got+=b\n"
            " except OSError: pass\n"
            " out[i]=got.hex()\n"
            "a=sys.argv[1:]\n"
            "out=['']*(len(a)//2)\n"
            "ts=[threading.Thread(target=ask,args=(a[2*i],a[2*i+1],out,i)) for i in range(len(out))]\n"
            "for t in ts: t.start()\n"
            "for t in ts: t.join()\n"
            "print('\\n'.join('='+o for o in out))\n"};
        for (const auto& [port, request] : asks) {
            argv.push_back(port);
            // Requests travel as hex because a SOCKS5 request holds zero bytes, which a
            // command-line argument can't carry. The unsigned loop variable keeps bytes above 0x7f
            // from turning negative.
            std::string hex;
            for (unsigned char c : request)
                hex += fmt::format("{:02x}", c);
            argv.push_back(hex);
        }
        const auto r = ns_->run(argv, 20s);
        std::vector<std::string> answers;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line[0] != '=') continue;
            std::string bytes;
            // Starts behind the "=" and takes two digits at a time: "=0500" gives the bytes 05 and
            // 00.
            for (std::size_t i = 1; i + 1 < line.size(); i += 2)
                bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
            answers.push_back(bytes);
        }
        EXPECT_EQ(answers.size(), asks.size()) << r.out << r.err;
        // Missing answers become empty strings, so the comparison by index below stays in range
        // and fails with a message.
        answers.resize(asks.size());
        return answers;
    };
    const std::string forbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";
    const std::string not_allowed("\x05\x00\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    struct Ask {
        std::string port, host, expected;
    };
    // cases and asks grow in step, so index i is the same request in both and in the answers.
    // Three ports with three hosts in two HTTP forms plus one SOCKS5 request each make 21.
    std::vector<Ask> cases;
    std::vector<std::pair<std::string, std::string>> asks;
    for (const std::string& port : {http, socks, api_port}) {
        for (const char* host : {"127.0.0.1", "localhost", "0.0.0.0"}) {
            cases.push_back({port, host, forbidden});
            asks.emplace_back(http, fmt::format("GET / HTTP/1.1\r\nHost: {}:{}\r\n\r\n", host, port));
            cases.push_back({port, host, forbidden});
            asks.emplace_back(http,
                              fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}:{1}\r\n\r\n", host, port));
        }
        const auto p = static_cast<std::uint16_t>(std::stoi(port));
        std::string request("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
        // The port follows with its high byte first: 17890 is 0x45e2 and goes out as 45 e2.
        request += static_cast<char>(p >> 8);
        request += static_cast<char>(p & 0xff);
        cases.push_back({port, "SOCKS5 127.0.0.1", not_allowed});
        asks.emplace_back(socks, request);
    }
    const auto answers = ask_all(asks);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(answers[i], cases[i].expected)
            << "to " << cases[i].host << ":" << cases[i].port << ": " << asks[i].second;
    // Both proxies and the API serve on.
    const std::string page = "http://127.0.0.1:" + std::to_string(kWebPort) + "/hello.txt";
    EXPECT_EQ(curl({"-p", "-x", "http://127.0.0.1:" + http, page}).body, "hello through the tunnel\n");
    EXPECT_EQ(curl({"--socks5", "127.0.0.1:" + socks, page}).body, "hello through the tunnel\n");
    EXPECT_EQ(get_json(api, "/status").at("running"), true);
    auto exit = interrupt();
    EXPECT_EQ(exit.code, 0);
}

// Takes the routes and the resolver before the start and compares them as whole strings after the
// exit, so a single leftover line fails the test.
TEST_F(ConsoleTest, TunModeRunsTheEngineBesideTheProxiesAndLeavesNothingBehind) {
    if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "no /dev/net/tun";
    const auto routes_before = routes();
    const auto resolver_before = resolv_conf();
    // The empty mode selects TUN. No node runs, since the engine must come up without reaching
    // one.
    write_config(ovra2_config(kRefusingPort, ""));
    const auto api = start_tessel();
    ASSERT_FALSE(api.empty());
    // The API line can come before the engine is up, so the test waits for the engine's own line
    // before it looks at routes and resolver.
    EXPECT_TRUE(wait_for_output("INFO SystemTCP on 172.19.0.1:", 20s)) << tessel_->out();
    EXPECT_TRUE(
        contains(tessel_->out(), "SOCKS5 proxy listening on 127.0.0.1:" + std::to_string(kSocksPort)));
    EXPECT_TRUE(contains(tessel_->out(), "INFO Tessel: mode=tun type=ovra_v2"));
    auto status = get_json(api, "/status");
    EXPECT_EQ(status.at("mode"), "tun");
    EXPECT_EQ(status.at("running"), true);
    const auto during = routes();
    // The two halves cover all of IPv4 (0 to 127 and 128 to 255 in the first byte) and win over a
    // default route by their longer prefix, so that route can stay as it was.
    EXPECT_TRUE(contains(during, "0.0.0.0/1 dev Ovra")) << during;
    EXPECT_TRUE(contains(during, "128.0.0.0/1 dev Ovra")) << during;
    EXPECT_EQ(resolv_conf(), "nameserver 172.19.0.2\n");

    auto exit = interrupt();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 0);
    EXPECT_EQ(lines_starting(tessel_->out(), "API:").size(), 1u);
    EXPECT_TRUE(contains(tessel_->out(), "INFO Routes cleaned up"));
    EXPECT_TRUE(contains(tessel_->out(), " INFO Stats: {"));
    EXPECT_EQ(routes(), routes_before);
    EXPECT_EQ(resolv_conf(), resolver_before);
}

TEST_F(ConsoleTest, ATunEngineThatFailsEndsTheRunThroughItsShutdown) {
    if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "no /dev/net/tun";
    // An interface of another kind holds the adapter's name, so the adapter cannot be made.
    ns_->must({"ip", "link", "add", "Ovra", "type", "veth", "peer", "name", "ovra-peer"});
    // Taken after the interface was added, so that the comparison at the end shows just what
    // tessel changed.
    const auto routes_before = routes();
    write_config(ovra2_config(kRefusingPort, ""));
    const auto api = start_tessel();
    ASSERT_FALSE(api.empty());
    // No signal is sent: the process has to end by itself. Status 1 tells this apart from an
    // interrupt, which ends with 0, while the clean-up and Stats lines are the same in both.
    const auto status = tessel_->wait(30s);
    ASSERT_TRUE(status) << "tessel kept running after its TUN engine failed";
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 1);
    EXPECT_TRUE(contains(tessel_->out(), "ERROR TUN engine: create adapter: ")) << tessel_->out();
    EXPECT_TRUE(contains(tessel_->out(), "INFO Routes cleaned up"));
    EXPECT_TRUE(contains(tessel_->out(), " INFO Stats: {"));
    EXPECT_EQ(routes(), routes_before);
}

TEST_F(ConsoleTest, FatalStartUpErrorsEndWithStatusOne) {
    auto good = ovra2_config(kRefusingPort);
    // Copies the good configuration and replaces one string value, so each case built this way
    // differs from it in a single field.
    auto with = [&](const char* key, const std::string& v) {
        auto c = good;
        c[key] = v;
        return json::serialize(c);
    };
    const std::string path = config_.string();
    // error_line is searched for as part of the output. An entry that ends in ": " leaves the
    // detail after it open, while the Morph entry ends in a line feed and so pins the whole
    // message.
    const struct {
        const char* name;
        std::optional<std::string> text;  // none: no file at all
        std::string error_line;
        // Set for the rule-set case alone: that error comes after the API line, the others before
        // it.
        bool api_line = false;
    } cases[] = {
        {"missing file", std::nullopt,
         "ERROR read config " + path + ": No such file or directory (os error 2)"},
        {"not UTF-8", std::string("{\"server\":\"\xff\xfe\"}"), "ERROR read config " + path + ": "},
        {"byte-order mark", "\xEF\xBB\xBF" + json::serialize(good), "ERROR parse config: "},
        {"parse error", std::string("{\"server_port\":"), "ERROR parse config: "},
        {"trailing text", json::serialize(good) + " x", "ERROR parse config: "},
        {"unsupported type", with("type", "Ovra_v2"),
         "ERROR unsupported node_type ovra; expected ovra_v2 / anytls / morph"},
        {"bad edge key", with("ovra_v2_edge_psk", "abc"), "ERROR Ovra v2 dialer: bad ovra_v2_edge_psk: "},
        {"bad Morph key", with("type", "morph"), "ERROR Morph: invalid static_pub hex\n"},
        {"unreadable rule set", with("geosite_srs_path", (root_ / "missing.mrs").string()),
         "ERROR routing profile init: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the missing-file case would find the previous case's configuration, and an
        // old log could satisfy the check at the end of the loop.
        fs::remove(config_);
        fs::remove(root_ / "conf" / "tessel.log");
        if (c.text) write_config(*c.text);
        // Runs without in_root(), so the working directory is not set; the log is still expected
        // beside the configuration.
        auto r = ns_->run(tessel_argv(), 30s);
        EXPECT_TRUE(r.status.exited);
        EXPECT_EQ(r.status.code, 1);
        EXPECT_TRUE(contains(r.out, c.error_line)) << r.out;
        EXPECT_EQ(lines_starting(r.out, "API:").size(), c.api_line ? 1u : 0u) << r.out;
        if (c.api_line) {
            // Both texts are known to be present from the checks above, so comparing positions
            // proves the order.
            EXPECT_LT(r.out.find("API:"), r.out.find(c.error_line));
        }
        // The error must reach the log file as well as standard output.
        EXPECT_TRUE(contains(slurp(root_ / "conf" / "tessel.log"), c.error_line));
    }
}

TEST_F(ConsoleTest, TakenProxyPortStopsStartUpBeforeTheApiLine) {
    // Holds the HTTP proxy's port before tessel starts. The flush is needed because Python buffers
    // its output to a pipe, and the sleep outlasts tessel's 30 s limit; TearDown kills the
    // process.
    auto& holder = peers_.emplace_back(ns_->spawn({"python3", "-c",
                                                   "import socket,time\n"
                                                   "s=socket.socket()\n"
                                                   "s.bind(('127.0.0.1'," +
                                                       std::to_string(kHttpPort) +
                                                       "))\n"
                                                       "s.listen()\n"
                                                       "print('READY',flush=True)\n"
                                                       "time.sleep(120)\n"}));
    ASSERT_TRUE(holder.read_line_starting("READY", 10s));
    write_config(ovra2_config(kRefusingPort));
    auto r = ns_->run(tessel_argv(), 30s);
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 1);
    // 98 is EADDRINUSE on Linux. The message names the proxy that failed, and no API line may come
    // before it.
    EXPECT_TRUE(contains(r.out, "ERROR HTTP proxy: Address already in use (os error 98)")) << r.out;
    EXPECT_TRUE(lines_starting(r.out, "API:").empty()) << r.out;
}

// A console started without a token, by root or by a normal user, makes one, prints it on the
// line after its API line, and serves only requests that show it: not another local user's.
TEST_F(ConsoleTest, WithoutATokenTheConsoleMakesOneAndWantsIt) {
    start_node();
    write_config(ovra2_config(kNodePort));
    // Put in front of a command, this runs it as nobody and drops root's supplementary groups as
    // well.
    const std::vector<std::string> as_nobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    for (const bool normal_user : {false, true}) {
        SCOPED_TRACE(normal_user ? "normal user" : "root");
        auto options = in_root();
        // in_root() sets the fixed token; without it the console has to make its own.
        options.env.erase("BRENLOW_API_TOKEN");
        auto argv = tessel_argv();
        if (normal_user) {
            // As nobody, tessel must read the configuration and write its log in this folder, and
            // the files from the first round belong to root.
            ASSERT_EQ(ns_->run({"chown", "-R", "nobody:nogroup", root_.string()}).status.code, 0);
            argv.insert(argv.begin(), as_nobody.begin(), as_nobody.end());
        }
        // Replaces the process of the first round, which interrupt() has already ended.
        tessel_.emplace(ns_->spawn(argv, options));
        const auto line = tessel_->read_line_starting("API:", 20s);
        ASSERT_TRUE(line) << tessel_->err();
        const auto api = line->substr(4);
        // The empty prefix matches any line, so this takes the next one; it relies on reading to
        // go on behind the API line found before.
        const auto token = tessel_->read_line_starting("", 5s);
        ASSERT_TRUE(token);
        EXPECT_TRUE(std::regex_match(*token, std::regex("[0-9a-f]{64}"))) << *token;
        // Asks for /status and gives the bare status code, since the body goes to /dev/null. With
        // stranger false the request comes from the console's own user, with true from the other
        // one.
        const auto status_as = [&](bool stranger, const std::string& auth) {
            std::vector<std::string> curl_argv = {"curl", "-s", "--max-time", "10", "-o", "/dev/null", "-w",
                                                  "%{http_code}", "-H", auth, "http://" + api + "/status"};
            // The other user: nobody beside root's console, root beside nobody's.
            if (stranger != normal_user) curl_argv.insert(curl_argv.begin(), as_nobody.begin(), as_nobody.end());
            return ns_->run(curl_argv).out;
        };
        // A harmless header stands in for the missing Authorization, because -H needs a value.
        EXPECT_EQ(status_as(true, "X-None: 1"), "401");
        // The fixed token of the other tests must not work on a console that made its own.
        EXPECT_EQ(status_as(true, std::string("Authorization: Bearer ") + kApiToken), "401");
        EXPECT_EQ(status_as(false, "Authorization: Bearer " + *token), "200");
        interrupt();
        EXPECT_FALSE(contains(slurp(root_ / "conf" / "tessel.log"), *token)) << "the token stays off the log";
    }
}

// tessel runs as root here: with a token, a request reads rule sets only where the console's own
// configuration does and keeps the console's own state file.
TEST_F(ConsoleTest, AsRootTheApiWantsATokenAndKeepsRequestPathsInItsFolders) {
    start_node();

    auto config = ovra2_config(kNodePort);
    const auto own_state = root_ / "conf" / "fakeip-state.json";
    config["fakeip_state_path"] = own_state.string();
    write_config(config);
    const auto api = start_tessel();
    ASSERT_FALSE(api.empty());
    // The folder has to exist: otherwise the state file could be absent at the end just because it
    // couldn't be created there.
    fs::create_directories(root_ / "elsewhere");
    // The second path reaches /etc/passwd through "..". Both rule-set fields are set, and the
    // answer names geosite_srs_path.
    for (const char* path : {"/etc/shadow", "/etc/../etc/passwd"}) {
        auto profile = ovra2_config(kNodePort);
        profile["routing_mode"] = "rule";
        profile["geosite_srs_path"] = path;
        profile["geoip_srs_path"] = path;
        const auto r = post_json(api, "/set-routing-profile", json::serialize(profile));
        EXPECT_EQ(r, json::parse(R"({"error":"geosite_srs_path is outside the service's folders"})")) << path;
    }
    json::object node = ovra2_config(kSecondNodePort);
    // The foreign path is not an error: the switch answers ok, and the checks after the exit show
    // that the console kept its own file.
    node["fakeip_state_path"] = (root_ / "elsewhere" / "fakeip-state.json").string();
    EXPECT_EQ(post_json(api, "/switch", json::serialize(node)), json::parse(R"({"ok":true})"));
    // The state is saved at shutdown, so the two files can be checked only after the exit.
    interrupt();
    EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "fakeip-state.json"));
    EXPECT_TRUE(fs::exists(own_state));
}

}  // namespace
