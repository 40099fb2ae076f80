// The client against the ovra2 test node, inside a network namespace of the test's own: the entry
// race over several entry addresses with some of them blackholed, pool refill, streams through
// each carrier to an echo target, a pool that never hands out what the node closed, and the
// URL-test probe through the tunnel to nginx standing in for the probe host.
//
// The test thread enters the namespace, so the client's runtime, the echo target and everything
// the test starts share the namespace's loopback and addresses with the node.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "crypto/bytes.hpp"
#include "ovra2/entry_race.hpp"
#include "ovra2/internal.hpp"
#include "ovra2/tcp.hpp"
#include "ovra2/urltest.hpp"
#include "runtime/race.hpp"
#include "support.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace tessel::ovra2 {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using ovra2_test::eventually;
using testing_support::NetNs;
using testing_support::Process;
using tcp = asio::ip::tcp;

// Both ports belong to the test's own namespace: the echo target binds its port on the namespace's
// loopback, and http_get() reaches the status port there. They cannot clash with services of the
// host or with a test run in another namespace.
constexpr std::uint16_t kEchoPort = 7001;
constexpr std::uint16_t kStatusPort = 9090;
// Three entry addresses of one node; the fixture can blackhole any of them.
const std::string kEntry[] = {"10.77.0.1", "10.77.0.2", "10.77.0.3"};
// The drop rule in blackhole() spells these three numbers out again. A port changed here and not
// there would leave a "blackholed" address reachable.
constexpr std::uint16_t kNativePort = 9001, kTlsPort = 9002, kWssPort = 9003;

// Every kind other than Native and CarrierTls falls through to the wss port, so a new carrier kind
// needs a case of its own here.
std::uint16_t port_of(CarrierKind kind) {
    return kind == CarrierKind::Native ? kNativePort : kind == CarrierKind::CarrierTls ? kTlsPort : kWssPort;
}
std::string at(const std::string& ip, CarrierKind kind) {
    return ip + ":" + std::to_string(port_of(kind));
}

// Moves the calling thread into a namespace and back.
class NetnsEntered {
  public:
    // setns() moves the calling thread alone, so the way back is taken from /proc/thread-self;
    // /proc/self would name the namespace of the main thread. The open descriptor in home_ is what
    // the destructor returns through.
    explicit NetnsEntered(const std::string& name) {
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (home_ < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
            throw std::runtime_error("cannot enter " + name);
        ::close(fd);
    }
    // Has to run on the thread that entered, because setns() acts on its caller only.
    ~NetnsEntered() {
        ::setns(home_, CLONE_NEWNET);
        ::close(home_);
    }

  private:
    int home_ = -1;
};

// Echoes in step: each piece of up to 65536 bytes is written back in full before the next read. A
// peer that sends without reading therefore stalls once the socket buffers are full.
asio::awaitable<void> echo_conn(tcp::socket s) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        // The end of the stream arrives here as an error value, not as an exception, and leaves
        // the loop like any other read error.
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple_awaitable);
        if (ec) break;
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), as_tuple_awaitable);
        if (wec) co_return;
    }
    // Passes the peer's end of stream on. Without this half-close echo_round() could not see that
    // the stream ends right after the last echoed byte. The error is dropped because the socket
    // may already be gone.
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
}

// Holds the acceptor by reference, so the acceptor must outlive this coroutine; TearDown() shuts
// the runtime down before it resets echo_. Each connection gets a strand of its own, so several
// can be served on different workers at once. Any accept error ends the loop for good.
asio::awaitable<void> echo_accept(tcp::acceptor& a) {
    for (;;) {
        auto [ec, s] = co_await a.async_accept(as_tuple_awaitable);
        if (ec) co_return;
        asio::co_spawn(asio::make_strand(a.get_executor()), echo_conn(std::move(s)), asio::detached);
    }
}

// A blocking HTTP GET on the namespace's loopback; the body of the reply.
std::string http_get(std::uint16_t port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        // "Connection: close" makes the server end the connection after its reply, and that end is
        // what stops the receive loop below.
        const std::string req = "GET " + path + " HTTP/1.1\r\nHost: status\r\nConnection: close\r\n\r\n";
        if (::send(fd, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size())) {
            char buf[4096];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
                reply.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    // The body starts after the first blank line: "HTTP/1.1 200 OK\r\n\r\n{}" gives "{}". A failed
    // connect or a reply without that blank line gives an empty string. The status code is not
    // looked at.
    const auto body = reply.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

// A completed TCP handshake is enough, so this tells that something listens, not that it can serve
// a request. The calling thread must already be in the namespace.
bool port_open(const std::string& ip, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// SetUp() builds from the outside in: namespace, addresses and filter chain, the thread's entry,
// runtime, echo target, node. TearDown() takes the client side down first, then the children, then
// the namespace. googletest makes a new fixture for each test, so drop rules and node counters do
// not carry over.
class NodeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!NetNs::available()) GTEST_SKIP() << "needs root and network namespaces";
        if (!fs::exists(node_binary())) GTEST_SKIP() << "no " << node_binary();
        ns_.emplace(NetNs::create("o2c"));
        for (const auto& ip : kEntry)
            ns_->must({"ip", "addr", "add", ip + "/32", "dev", "lo"});
        // A chain declared without a policy accepts everything, so all addresses answer until
        // blackhole() adds a rule. Loopback traffic passes the input hook too.
        ns_->must({"nft", "add table inet brl"});
        ns_->must({"nft", "add chain inet brl input { type filter hook input priority 0; }"});
        // The node resolves the probe host through the namespace's own hosts file.
        hosts_dir_ = fs::path("/etc/netns") / ns_->name();
        // By the convention of "ip netns exec", files in this directory are laid over /etc when a
        // command starts, so they have to be in place before start_node().
        fs::create_directories(hosts_dir_);
        std::ofstream(hosts_dir_ / "hosts") << "127.0.0.1 localhost\n127.0.0.1 probe.test\n";

        // The order from here on matters: new threads inherit the namespace of the thread that
        // creates them, so the test thread must be inside before the runtime exists. The echo
        // target has to be bound from inside as well.
        entered_.emplace(ns_->name());
        rt_.emplace(2);
        echo_.emplace(rt_->io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), kEchoPort));
        asio::co_spawn(asio::make_strand(rt_->io()), echo_accept(*echo_), asio::detached);
        start_node({});
    }

    void TearDown() override {
        // googletest calls TearDown() even when SetUp() skipped the test. An empty ns_ means that
        // nothing below was built.
        if (!ns_) return;
        // Stops the workers first, since echo_accept() still refers to *echo_. The acceptor then
        // goes before the runtime, because it is bound to the runtime's io context.
        rt_->shutdown();
        echo_.reset();
        rt_.reset();
        stop(node_, "node");
        stop(nginx_, "nginx");
        // The thread leaves before the namespace is removed; entered_ also still holds the
        // descriptor for the way home.
        entered_.reset();
        ns_.reset();
        std::error_code ignored;
        fs::remove_all(hosts_dir_, ignored);
    }

    static fs::path node_binary() { return fs::path(BRENLOW_BIN_DIR) / "ovra2_node"; }

    void start_node(std::vector<std::string> extra) {
        const auto& leaf = ovra2_test::Pki::get().node_leaf();
        std::vector<std::string> argv{node_binary().string(),
                                      "--edge-psk",
                                      crypto::to_hex(ovra2_test::test_psk()),
                                      "--password",
                                      "pw",
                                      "--node-id",
                                      "7",
                                      "--cert",
                                      leaf.cert.string(),
                                      "--key",
                                      leaf.key.string(),
                                      "--status-port",
                                      std::to_string(kStatusPort),
                                      "--threads",
                                      "2"};
        for (const auto& ip : kEntry)
            for (auto kind : {CarrierKind::Native, CarrierKind::CarrierTls, CarrierKind::HoneyPotWss})
                argv.insert(argv.end(),
                            {"--listen", std::string(kind == CarrierKind::Native       ? "native://"
                                                     : kind == CarrierKind::CarrierTls ? "tls://"
                                                                                       : "wss://") +
                                             at(ip, kind)});
        argv.insert(argv.end(), extra.begin(), extra.end());
        node_ = ns_->spawn(argv);
        // The node counts as started only once it prints its READY line; a client dialling earlier
        // could find the ports closed. On a time-out the node's error output goes into the failure
        // message.
        ASSERT_TRUE(node_.read_line_starting("READY", 20s)) << "node did not start: " << node_.err();
    }

    void restart_node(std::vector<std::string> extra) {
        // The old node has to be gone first, because the new one binds the same addresses and
        // ports. Drop rules belong to the namespace and survive the restart.
        stop(node_, "node");
        start_node(std::move(extra));
    }

    // Ends a child; it must exit cleanly, without a sanitizer report.
    static void stop(Process& p, const char* what) {
        // A child that was never started has a negative pid, as nginx_ does in most tests. The
        // assignment at the end puts p back into that state, so a second stop does nothing.
        if (p.pid() < 0) return;
        p.signal(SIGTERM);
        auto st = p.wait(15s);
        // Read after the wait, so that a report the child writes while it exits, such as one about
        // leaks, is included.
        const auto err = p.err();
        ASSERT_TRUE(st) << what << " did not stop";
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        p = Process();
    }

    // Connections to this address get no answer at all: their SYNs are dropped.
    void blackhole(const std::string& ip) {
        // The rule matches on destination and port, not on connection state, so connections
        // already open to the address go dead as well. Dropping matters: a reject would fail the
        // connect at once and the race would never meet a silent address. The status port stays
        // reachable.
        ns_->must({"nft", "add rule inet brl input ip daddr " + ip + " tcp dport { 9001, 9002, 9003 } drop"});
    }

    // Returns 0 both when the node does not answer and when it does not list the listener, so
    // callers can poll with eventually(). A key missing from a listed listener throws instead,
    // which keeps a misspelt name from passing as 0.
    std::uint64_t node_count(const std::string& listener, const char* key) {
        const auto body = http_get(kStatusPort, "/stats");
        if (body.empty()) return 0;
        const auto st = json::parse(body).as_object();
        const auto* l = st.if_contains(listener);
        return l ? l->as_object().at(key).to_number<std::uint64_t>() : 0;
    }

    Ovra2ClientConfig config(CarrierKind kind, const std::string& server_ip,
                             std::vector<std::string> entry_ips) {
        std::vector<std::string> entries;
        for (const auto& ip : entry_ips)
            entries.push_back(at(ip, kind));
        auto c = ovra2_test::test_config(at(server_ip, kind), kind, std::move(entries));
        c.carrier_sni = "node.test";
        return c;
    }

    std::optional<NetNs> ns_;
    fs::path hosts_dir_;
    std::optional<NetnsEntered> entered_;
    std::optional<runtime::Runtime> rt_;
    std::optional<tcp::acceptor> echo_;
    Process node_;
    Process nginx_;
};

// Only the outcome and what the race leaves in *state count; the opened stream is dropped on
// return. The config is taken by value, so the caller's copy serves for further calls. The state
// must live until the coroutine ends, which block_on() ensures for the tests.
asio::awaitable<Status> open_once(Ovra2ClientConfig config, EntryRaceState* state,
                                  Clock::duration limit = 10s) {
    auto shared = std::make_shared<const Ovra2ClientConfig>(std::move(config));
    auto r = co_await open_ready_stream(shared, limit, false, *state);
    if (!r) co_return fail(std::move(r.error()));
    co_return Status{};
}

// Three opens share one state. kEntry[0] is dark from the start, so the cold race must settle on
// one of the other two; the second open reuses that winner; then the winner goes dark too and only
// one address is left to win.
TEST_F(NodeTest, EntryRaceGoesAroundBlackholedAddresses) {
    // Any TLS set-up counts as quick, so the winner is kept, and it runs alone long enough to
    // answer on a loaded machine; a dark winner still gets its backup race.
    EntryRaceState state(
        EntryRaceTimes{.carrier_ready_band = 60s, .carrier_slow_band = 120s, .backup_race_delay = 3s});
    blackhole(kEntry[0]);
    // The configured server is the blackholed address; the race does not wait for it (10 s).
    const auto cfg = config(CarrierKind::CarrierTls, kEntry[0], {kEntry[1], kEntry[2]});
    // The lookup finds the winner only with the key the client used: node id 7, as passed to the
    // node, and the full candidate list including the configured server.
    const auto key = entry_cache_key(7, entry_candidate_list(cfg.server, cfg.entry_candidates));
    const auto start = Clock::now();
    auto first = rt_->block_on(open_once(cfg, &state));
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_LT(Clock::now() - start, 8s);
    EXPECT_EQ(state.counters.cold_race.load(), 1u);
    const auto winner = state.cached_winner(key, Clock::now());
    ASSERT_TRUE(winner);
    EXPECT_NE(*winner, cfg.server);

    // The winner is tried first, alone.
    auto again = rt_->block_on(open_once(cfg, &state));
    ASSERT_TRUE(again);
    EXPECT_EQ(state.counters.cache_hit.load(), 1u);

    // The winner goes dark: after the backup delay the backup race finds the remaining address.
    blackhole(winner->substr(0, winner->find(':')));
    // The cached winner gets 3 s alone (backup_race_delay) before the others are raced, which
    // leaves room within the 10 s limit of open_once().
    auto backup = rt_->block_on(open_once(cfg, &state));
    ASSERT_TRUE(backup) << backup.error().text;
    EXPECT_EQ(state.counters.backup_won.load(), 1u);
    const auto next = state.cached_winner(key, Clock::now());
    ASSERT_TRUE(next);
    EXPECT_NE(*next, *winner);
    EXPECT_NE(*next, cfg.server);
}

// kEntry[0] still answers here, but the config does not name it, so the race has only silent
// addresses to try.
TEST_F(NodeTest, EntryRaceFailsOverWhenOnlyTheDarkAreLeft) {
    EntryRaceState state;
    blackhole(kEntry[1]);
    blackhole(kEntry[2]);
    const auto cfg = config(CarrierKind::Native, kEntry[1], {kEntry[2]});
    const auto start = Clock::now();
    auto r = rt_->block_on(open_once(cfg, &state, 1s));
    ASSERT_FALSE(r);
    // The open must use up its whole limit. Ending sooner would mean that the silence was taken
    // for an error.
    EXPECT_GE(Clock::now() - start, 1s);
    EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
    EXPECT_EQ(r.error().text, "ovra2 open_ready_stream timeout after 1000ms");
    // A time-out records nothing.
    if (auto e = state.race_cooldown_error(entry_cache_key(7, {cfg.server, cfg.entry_candidates[0]}),
                                           Clock::now()))
        ADD_FAILURE() << e->text;
    EXPECT_FALSE(
        state.race_cooldown_error(entry_cache_key(7, {cfg.server, cfg.entry_candidates[0]}), Clock::now()));
}

// Bytes through a dialled stream to the echo target and back, then the half-close. Writing
// and reading run at once, as a relay does.
asio::awaitable<Status> send_then_end(CarrierStream& s, std::span<const std::uint8_t> data) {
    // The half-close comes only after the whole write has succeeded, since nothing can be sent
    // after it. A failed write is returned as it is, without a half-close.
    auto sent = co_await write_all_carrier(s, data);
    if (!sent) co_return sent;
    auto shut = co_await carrier_shutdown(s);
    co_return shut;
}

asio::awaitable<Status> read_into(CarrierStream& s, std::span<std::uint8_t> buf) {
    auto got = co_await read_exact_carrier(s, buf);
    co_return got;
}

// Returns "ok" or the step that failed with its error text, so a plain comparison in the test
// shows what went wrong.
asio::awaitable<std::string> echo_round(SharedOvra2Pool pool) {
    std::vector<std::uint8_t> first{'f', 'i', 'r', 's', 't'};
    auto stream = co_await ovra2_dial(pool, "127.0.0.1", kEchoPort, first);
    if (!stream) co_return "dial: " + stream.error().text;
    // The bulk is far larger than the 65536-byte buffer of echo_conn(), so it crosses in many
    // pieces. As 31 is odd, any 256 neighbouring bytes all differ, and a lost or doubled byte puts
    // the rest out of step.
    std::vector<std::uint8_t> bulk(300000);
    for (std::size_t i = 0; i < bulk.size(); ++i)
        bulk[i] = static_cast<std::uint8_t>(i * 31);
    // The echo returns the dial's initial bytes first and then the bulk: 5 + 300000 = 300005
    // bytes.
    std::vector<std::uint8_t> back(first.size() + bulk.size());
    auto up = send_then_end(*stream, bulk);
    auto down = read_into(*stream, back);
    // Both directions must run together. If the whole bulk were written before any reading, the
    // echo target would block on its own writes, stop reading, and both sides could wait forever.
    auto [sent, got] = co_await tessel::runtime::all(std::move(up), std::move(down));
    if (!sent) co_return "write: " + sent.error().text;
    if (!got) co_return "read: " + got.error().text;
    if (!std::equal(first.begin(), first.end(), back.begin()) ||
        !std::equal(bulk.begin(), bulk.end(), back.begin() + static_cast<long>(first.size())))
        co_return "echo differs";
    // A WebSocket carrier has no half-close of its own, so only the others see the echo end.
    if (stream->kind() == CarrierKind::HoneyPotWss) co_return "ok";
    std::array<std::uint8_t, 16> tail{};
    // A read of 0 bytes without an error is the end of the stream; a stray byte after the echo
    // would give a count above 0.
    auto end = co_await carrier_poll_read(*stream, tail);
    if (!end || *end != 0) co_return "no end of stream after the echo";
    co_return "ok";
}

TEST_F(NodeTest, PoolFillsAndCarriesStreamsOverEachCarrier) {
    for (auto kind : {CarrierKind::Native, CarrierKind::CarrierTls, CarrierKind::HoneyPotWss}) {
        SCOPED_TRACE(std::string(carrier_kind_name(kind)));
        const auto listener = at(kEntry[1], kind);
        auto shared = std::make_shared<const Ovra2ClientConfig>(config(kind, kEntry[1], {}));
        auto pool = new_ovra2_pool(rt_->executor(), shared);
        ensure_maintenance_task(pool);
        EXPECT_TRUE(eventually([&] { return pool->ready_count() == 16; }, 10s));
        // The node has to agree with the client's count. With a single entry address all 16
        // streams must show up on this one listener.
        EXPECT_TRUE(eventually([&] { return node_count(listener, "ready") == 16; }, 10s));

        EXPECT_EQ(rt_->block_on(echo_round(pool)), "ok");
        EXPECT_EQ(pool->hits.load(), 1u);
        EXPECT_EQ(rt_->block_on(echo_round(pool)), "ok");
        EXPECT_EQ(pool->hits.load(), 2u);
        EXPECT_EQ(pool->misses.load(), 0u);
        // The queue is topped up again.
        EXPECT_TRUE(eventually([&] { return pool->ready_count() == 16; }, 10s));
        close_ovra2_pool(*pool);
        EXPECT_EQ(pool->ready_count(), 0u);
    }
}

// The optional is always filled, so callers may take its value unchecked; success or failure is in
// the Result inside.
asio::awaitable<std::optional<Result<ReadyStream>>> ready_one(SharedOvra2Config config) {
    auto r = co_await open_ready_stream(config, 5s, false, entry_race_state());
    co_return std::optional<Result<ReadyStream>>(std::move(r));
}

TEST_F(NodeTest, PoolNeverHandsOutAStreamTheNodeClosed) {
    // Every stream the node opens it closes right after its server hello.
    restart_node({"--close-after-hello"});
    for (auto kind : {CarrierKind::Native, CarrierKind::CarrierTls, CarrierKind::HoneyPotWss}) {
        SCOPED_TRACE(std::string(carrier_kind_name(kind)));
        auto pool = new_ovra2_pool(rt_->executor(),
                                   std::make_shared<const Ovra2ClientConfig>(config(kind, kEntry[0], {})));
        // No maintenance task is started here, so the dead streams stay queued until the dial
        // meets them. The target of 4 leaves room for exactly the four pushed by hand.
        pool->target.store(4);
        for (int i = 0; i < 4; ++i)
            push_ready(*pool, rt_->block_on(ready_one(pool->config)).value());
        EXPECT_EQ(pool->ready_count(), 4u);
        // The node's closes have reached every pooled socket (a loaded machine may take a while).
        EXPECT_TRUE(eventually(
            [&] {
                // The runtime's workers use the queue too, so it is walked only under its lock.
                std::lock_guard lock(pool->ready_mu);
                return std::none_of(pool->ready.begin(), pool->ready.end(),
                                    [](PooledStream& e) { return carrier_socket_open(e.stream); });
            },
            10s));
        rt_->block_on(echo_round(pool));  // the fresh stream is closed too; only the counts matter
        // The dial discards four dead streams and opens a fresh one: no hit, four stale, one miss.
        // A miss counts the dial, not the streams it threw away.
        EXPECT_EQ(pool->hits.load(), 0u);
        // The miss also starts a refill whose stream the node closes too; a maintenance tick may
        // drop it as stale before the pool is closed.
        EXPECT_GE(pool->stale.load(), 4u);
        EXPECT_EQ(pool->misses.load(), 1u);
        close_ovra2_pool(*pool);
    }
}

asio::awaitable<std::optional<Result<Ovra2ProbeResult>>> run_probe(Ovra2ClientConfig config) {
    auto r = co_await ovra2_urltest_probe(std::move(config), 5s, entry_race_state(), urltest_open_limiter());
    co_return std::optional<Result<Ovra2ProbeResult>>(std::move(r));
}

TEST_F(NodeTest, UrlTestProbeReachesNginxThroughTheTunnel) {
    if (!fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "no nginx";
    const auto& leaf = ovra2_test::Pki::get().node_leaf();
    const fs::path dir = ovra2_test::Pki::get().dir() / ("nginx-" + ns_->name());
    fs::create_directories(dir / "tmp");
    // Without a daemon or master process nginx stays the one process that was spawned, so stop()
    // signals and waits for the right one. The temporary paths keep it out of the system's
    // directories.
    std::ofstream(dir / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "pid " << (dir / "nginx.pid").string() << ";\n"
        << "error_log " << (dir / "error.log").string() << ";\n"
        << "events { worker_connections 64; }\n"
        << "http {\n  access_log off;\n"
        << "  client_body_temp_path " << (dir / "tmp").string() << ";\n"
        << "  proxy_temp_path " << (dir / "tmp").string() << ";\n"
        << "  fastcgi_temp_path " << (dir / "tmp").string() << ";\n"
        << "  uwsgi_temp_path " << (dir / "tmp").string() << ";\n"
        << "  scgi_temp_path " << (dir / "tmp").string() << ";\n"
        << "  server {\n    listen 127.0.0.1:443 ssl;\n    server_name probe.test;\n"
        << "    ssl_certificate " << leaf.cert.string() << ";\n"
        << "    ssl_certificate_key " << leaf.key.string() << ";\n"
        << "    location = /generate_204 { return 204; }\n  }\n}\n";
    // The -e option is needed beside error_log because nginx opens a log before it has read its
    // configuration.
    nginx_ = ns_->spawn({"/usr/sbin/nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                         (dir / "error.log").string()});
    ASSERT_TRUE(eventually([] { return port_open("127.0.0.1", 443); }, 10s)) << nginx_.err();

    // The probe host is a setting outside the client config and stays in force for later probes,
    // so the end of the test puts the default back.
    set_urltest_probe_host("probe.test");
    for (auto kind : {CarrierKind::Native, CarrierKind::CarrierTls, CarrierKind::HoneyPotWss}) {
        SCOPED_TRACE(std::string(carrier_kind_name(kind)));
        auto cfg = config(kind, kEntry[0], {kEntry[1]});
        cfg.pool_size = 1;
        auto r = rt_->block_on(run_probe(cfg));
        ASSERT_TRUE(*r) << (*r).error().text;
        EXPECT_EQ((*r)->mode, "unified_second");
        EXPECT_GE((*r)->latency, 1);
        EXPECT_TRUE(eventually(
            [&] {
                // Either entry may win the race, so the two counters are added: 2 + 0 passes as
                // well as 1 + 1. Each carrier has listeners of its own, so earlier rounds of the
                // loop do not count here.
                return node_count(at(kEntry[0], kind), "targets") +
                           node_count(at(kEntry[1], kind), "targets") >=
                       2;
            },
            10s));
    }
    set_urltest_probe_host(std::string(URLTEST_PROBE_HOST));
}

}  // namespace
}  // namespace tessel::ovra2
