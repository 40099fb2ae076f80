// The ovra2 test node driven by a scripted client: client hello checks, WebSocket upgrade checks,
// relays to an echo target over the three carriers, the datagram channel, UDP over a stream,
// and every fault switch. The test thread enters the node's network namespace, so the scripted
// client and the targets share the namespace's loopback with the node.

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "crypto/digest.hpp"
#include "crypto/random.hpp"
#include "ovra2_node/script/script_client.hpp"
#include "runtime/runtime.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/test_ca.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using namespace ovra2_script;
using asio::ip::tcp;
using asio::ip::udp;
using testing_support::NetNs;
using testing_support::Process;

// Completions hand back a tuple that starts with the error code instead of throwing. The target
// coroutines below test that code to end their loops, so a peer that disconnects never raises an
// exception inside a detached coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint16_t kNodeId = 0x1234;
// Both keys are 64 hex digits, 32 bytes once decoded. They must differ: the refusal tests pass the
// AEAD key where the edge key belongs and the edge key where the AEAD key belongs, to stand for a
// wrong key.
constexpr const char* kPskHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kAeadHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
constexpr const char* kAgent = "script-agent/1.0";
constexpr std::string_view kGreeting = "hello from the target\n";
constexpr std::uint16_t kEchoPort = 7001, kGreeterPort = 7002, kUdpEchoPort = 7003;
// These strings serve both as listen addresses and as keys in the status JSON. The port numbers
// are repeated in options() and in UdpClient, so a change here must be made there too.
const std::string kNative = "127.0.0.1:9001", kTls = "127.0.0.1:9002", kWss = "127.0.0.1:9003";
const std::string kUdp = "udp:127.0.0.1:9004";

// Reads two digits per byte: for i = 1 it takes characters 2 and 3, so "01" becomes 1. The text
// must hold at least 64 digits. Shorter or non-hex text makes substr or stoi throw, and digits
// past the 64th are ignored.
Key32 key_from_hex(std::string_view hex) {
    Key32 k;
    for (std::size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return k;
}
const Key32 kPsk = key_from_hex(kPskHex);

Bytes random_bytes(std::size_t n) {
    Bytes b(n);
    tessel::crypto::random_fill(b);
    return b;
}
Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

const char* kind_name(Kind k) {
    return k == Kind::Native ? "native" : k == Kind::Tls ? "tls" : "wss";
}
const std::string& address_of(Kind k) {
    return k == Kind::Native ? kNative : k == Kind::Tls ? kTls : kWss;
}

// Moves the calling thread into a namespace and back.
class NetnsEntered {
  public:
    // setns with CLONE_NEWNET moves the calling thread alone, but threads it starts afterwards
    // inherit the namespace. Targets must therefore be built after this object, and this object
    // must be destroyed on the thread that built it.
    explicit NetnsEntered(const std::string& name) {
        // The open descriptor keeps a handle on the original namespace, which the destructor needs
        // for the way back. O_CLOEXEC keeps it out of the spawned node process.
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (home_ < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
            throw std::runtime_error("cannot enter " + name);
        ::close(fd);
    }
    ~NetnsEntered() {
        ::setns(home_, CLONE_NEWNET);
        ::close(home_);
    }

  private:
    int home_ = -1;
};

// The socket is taken by value so that it lives in the coroutine frame for as long as the
// connection does; nobody else holds it once the coroutine is detached.
asio::awaitable<void> echo_conn(tcp::socket s) {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
        // End of stream arrives here as an error code too. By then the bytes read so far have been
        // written back, so shutting down the sending side puts the FIN after the full echo, which
        // the half-close test waits for.
        if (ec) {
            boost::system::error_code ignored;
            s.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), use_tuple);
        if (wec) co_return;
    }
}

asio::awaitable<void> greet_conn(tcp::socket s) {
    [[maybe_unused]] auto [ec, w] =
        co_await asio::async_write(s, asio::buffer(kGreeting.data(), kGreeting.size()), use_tuple);
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<std::uint8_t, 512> buf;
    // Having sent its FIN, the greeter keeps reading and discards what comes until the peer ends.
    // Closing with unread input could send a reset, and the client might then lose the greeting or
    // see an error instead of a clean end.
    for (;;) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
        if (rec) co_return;
    }
}

// The acceptor is held by reference and must outlive this loop, which ends at the first failed
// accept. Connections run as separate coroutines, so a slow one does not hold up the next accept.
asio::awaitable<void> accept_loop(tcp::acceptor& a, asio::awaitable<void> (*serve)(tcp::socket)) {
    for (;;) {
        auto [ec, s] = co_await a.async_accept(use_tuple);
        if (ec) co_return;
        asio::co_spawn(a.get_executor(), serve(std::move(s)), asio::detached);
    }
}

asio::awaitable<void> udp_echo(udp::socket& s) {
    // 65535 bytes is more than any UDP payload over IPv4 can be, so no datagram is truncated.
    std::vector<std::uint8_t> buf(65535);
    udp::endpoint from;
    for (;;) {
        auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from, use_tuple);
        if (ec) co_return;
        // The reply goes to the sender that the last receive stored in `from`. One datagram is
        // handled at a time, so a single buffer and endpoint are enough and replies keep the order
        // of arrival. An empty datagram is echoed as an empty one, and a failed send is dropped
        // without ending the loop.
        co_await s.async_send_to(asio::buffer(buf.data(), n), from, use_tuple);
    }
}

// Targets on the namespace's loopback: a TCP echo, a greeter that speaks and ends, a UDP echo.
struct Targets {
    // Declared first so that it is built before the sockets that use its io context and destroyed
    // after them.
    tessel::runtime::Runtime rt{2};
    // The constructor opens, binds and listens on the calling thread, so the socket belongs to
    // whichever namespace that thread is in. It throws if the port cannot be bound.
    tcp::acceptor echo{rt.io(), {asio::ip::make_address("127.0.0.1"), kEchoPort}};
    tcp::acceptor greeter{rt.io(), {asio::ip::make_address("127.0.0.1"), kGreeterPort}};
    udp::socket datagrams{rt.io(), {asio::ip::make_address("127.0.0.1"), kUdpEchoPort}};

    Targets() {
        asio::co_spawn(rt.io(), accept_loop(echo, &echo_conn), asio::detached);
        asio::co_spawn(rt.io(), accept_loop(greeter, &greet_conn), asio::detached);
        asio::co_spawn(rt.io(), udp_echo(datagrams), asio::detached);
    }
    // The runtime is shut down before the members go, because the accept and echo loops hold
    // references to the acceptors and the UDP socket.
    ~Targets() { rt.shutdown(); }
};

// A plain blocking UDP socket with a receive limit, for the datagram channel.
class UdpClient {
  public:
    // Connecting a UDP socket sends nothing. It fixes the node as the destination for send() and
    // makes the kernel drop datagrams from other senders, so a packet that came straight from the
    // echo target would not pass for a reply.
    UdpClient() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in node{};
        node.sin_family = AF_INET;
        node.sin_port = htons(9004);
        node.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&node), sizeof node);
    }
    ~UdpClient() { ::close(fd_); }
    // A failed ASSERT in this helper returns from the helper alone; the calling test carries on
    // with the failure recorded.
    void send(const Bytes& d) {
        ASSERT_EQ(::send(fd_, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
    }
    // An expired limit and a socket error both give nullopt, whereas an empty datagram gives an
    // empty Bytes. The limit must be above zero, since a zero SO_RCVTIMEO means wait forever.
    std::optional<Bytes> receive(std::chrono::milliseconds limit) {
        // Splits the limit into whole seconds and microseconds: 400 ms becomes 0 s and 400000 us,
        // 2000 ms becomes 2 s and 0 us.
        timeval tv{static_cast<time_t>(limit.count() / 1000),
                   static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        Bytes buf(65535);
        auto n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }

  private:
    int fd_ = -1;
};

class Ovra2NodeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping leaves ns_ empty. The framework still calls TearDown(), which uses that to tell
        // there is nothing to undo.
        if (!NetNs::available()) GTEST_SKIP() << "needs root and network namespaces";
        ns_.emplace(NetNs::create("ovra2"));
        // From here on the test thread is inside the namespace. This has to come before the
        // targets are built, or they would listen on the host's loopback where the node cannot
        // reach them.
        entered_.emplace(ns_->name());
        // The process id and test name keep test processes that run side by side out of each
        // other's certificates; the removal below clears what an earlier run may have left.
        dir_ = fs::temp_directory_path() / ("brenlow-ovra2-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        ca_.emplace(dir_);
        // The DNS name must match the server_name in options(), which is what the client presents
        // when it connects by TLS.
        leaf_ = ca_->issue("node", {"node.test"}, {"127.0.0.1"});
        targets_.emplace();
    }

    void TearDown() override {
        if (!ns_) return;
        // The node goes first, while its targets still run, and the thread leaves the namespace
        // before the namespace is given up. A failed ASSERT in stop_node() returns from that call
        // only, so the remaining cleanup still happens.
        stop_node();
        targets_.reset();
        entered_.reset();
        ns_.reset();
        fs::remove_all(dir_);
    }

    // Extra arguments, such as the fault switches, go after the standard ones. The call waits up
    // to 20 s for the READY line, so tests can connect straight after it without retrying.
    void start_node(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{(fs::path(BRENLOW_BIN_DIR) / "ovra2_node").string(),
                                      "--edge-psk",
                                      kPskHex,
                                      "--aead-key",
                                      kAeadHex,
                                      "--password",
                                      "secret",
                                      "--node-id",
                                      std::to_string(kNodeId),
                                      "--listen",
                                      "native://" + kNative,
                                      "--listen",
                                      "tls://" + kTls,
                                      "--listen",
                                      "wss://" + kWss,
                                      "--udp",
                                      kUdp.substr(4),
                                      "--cert",
                                      leaf_.cert.string(),
                                      "--key",
                                      leaf_.key.string(),
                                      "--status-port",
                                      "9090",
                                      "--threads",
                                      "2",
                                      "--verbose"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        node_ = ns_->spawn(argv);
        auto ready = node_.read_line_starting("READY", 20s);
        ASSERT_TRUE(ready) << "node did not start: " << node_.err();
        auto out = node_.out();
        EXPECT_NE(out.find("LISTEN carrier_tls " + kTls), std::string::npos) << out;
        EXPECT_NE(out.find("UDP " + kUdp.substr(4)), std::string::npos) << out;
    }

    // Ends the node; it must exit 0 with no sanitizer report.
    void stop_node() {
        // No process is running if the test never started a node or has already stopped it, which
        // is why the end of this function puts a fresh Process in place.
        if (node_.pid() < 0) return;
        node_.signal(SIGTERM);
        auto st = node_.wait(15s);
        auto err = node_.err();
        ASSERT_TRUE(st) << "node did not stop";
        EXPECT_TRUE(st->exited && st->code == 0) << "exit " << st->code << "\n" << err;
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        // This is the wording of the undefined behaviour sanitizer, which by default prints its
        // report and lets the program continue. The exit code alone could therefore still be 0.
        EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
        node_ = Process();
    }

    CarrierOptions options(Kind kind) const {
        CarrierOptions o;
        o.kind = kind;
        o.port = kind == Kind::Native ? 9001 : kind == Kind::Tls ? 9002 : 9003;
        o.server_name = "node.test";
        o.ca_file = ca_->ca_pem().string();
        // Made anew on each call because the node refuses a token with an old time; tests that
        // need a bad token overwrite this field.
        o.sync_token = sync_token(kPsk, unix_now());
        o.user_agent = kAgent;
        return o;
    }

    // The defaults make a hello the node accepts, and a test changes one argument to spoil one
    // property. Default arguments are evaluated per call, so the time is current each time.
    static Bytes hello(std::string_view password = "secret", std::uint64_t secs = unix_now(),
                       std::uint16_t node_id = kNodeId, const Key32& psk = kPsk) {
        Random12 r;
        // Fresh random bytes make two hellos differ even within the same second. Without them,
        // repeated calls could look like replays to the node.
        tessel::crypto::random_fill(r);
        return client_hello_record(client_auth(psk, node_id, client_id(password), secs, r));
    }

    // A carrier whose hellos are exchanged: what a client keeps in its pool.
    ScriptCarrier ready_stream(Kind kind) {
        // Failures here throw because the fatal ASSERT macros work only in functions that return
        // void. The exception ends the test with the carrier's name in its message.
        auto c = ScriptCarrier::open(options(kind));
        if (!c) throw std::runtime_error(std::string(kind_name(kind)) + ": " + c.error().text);
        auto server_hello = exchange_hellos(*c, kind, hello());
        if (!server_hello)
            throw std::runtime_error(std::string(kind_name(kind)) + ": " + server_hello.error().text);
        // The reply must look like a TLS handshake record: type 0x16, then the version bytes 0x03
        // 0x03. This is checked on all carriers, not just the TLS one.
        EXPECT_EQ(Bytes(server_hello->begin(), server_hello->begin() + 3), (Bytes{0x16, 0x03, 0x03}));
        return std::move(*c);
    }

    // Fetches a fresh snapshot over a new connection. "Connection: close" matters, because
    // read_to_end() returns once the server ends the stream. The JSON body starts 4 bytes after
    // the blank line's first character, past "\r\n\r\n".
    json::object status() {
        CarrierOptions o;
        o.port = 9090;
        auto c = ScriptCarrier::open(o);
        if (!c) throw std::runtime_error("status: " + c.error().text);
        if (!c->write(text("GET /stats HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n")))
            throw std::runtime_error("status write");
        auto reply = c->read_to_end();
        if (!reply) throw std::runtime_error("status: " + reply.error().text);
        std::string s(reply->begin(), reply->end());
        return json::parse(s.substr(s.find("\r\n\r\n") + 4)).as_object();
    }
    // Makes its own request on every call, so two counts may come from different moments. A
    // missing address or key throws and fails the test.
    std::uint64_t count(const std::string& addr, const char* key) {
        return status().at(addr).as_object().at(key).to_number<std::uint64_t>();
    }
    // Reads one entry from a map of counters inside a listener's status. A missing entry counts as
    // 0, since the node need not list what it has not seen, but a missing listener or map throws.
    std::uint64_t tally(const json::object& st, const std::string& addr, const char* map,
                        const std::string& key) {
        const auto& m = st.at(addr).as_object().at(map).as_object();
        auto it = m.find(key);
        return it == m.end() ? 0 : it->value().to_number<std::uint64_t>();
    }
    // Polls the status until `pred` holds (counters trail connection ends a little).
    bool eventually(const std::function<bool(const json::object&)>& pred) {
        for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
            if (pred(status())) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Declared so that reverse destruction follows the order used in TearDown(): node, targets,
    // the thread's way back, then the namespace. The optionals delay construction until SetUp()
    // knows namespaces are available.
    std::optional<NetNs> ns_;
    std::optional<NetnsEntered> entered_;
    fs::path dir_;
    std::optional<testing_support::TestCa> ca_;
    testing_support::LeafFiles leaf_;
    std::optional<Targets> targets_;
    Process node_;
};

const Kind kKinds[] = {Kind::Native, Kind::Tls, Kind::Wss};

TEST_F(Ovra2NodeTest, RelaysToTheTargetOverEveryCarrier) {
    start_node();
    const auto id = client_id("secret");
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kind_name(kind));
        auto c = ready_stream(kind);
        // 1049579 bytes: 1000 go inside the target hello, 65536 follow in the same write, and the
        // loop below sends 15 full chunks and a last one of 3 bytes. The odd tail catches a relay
        // that handles only full buffers.
        auto payload = random_bytes(1000 + 16 * 65536 + 3);
        // The first flight rides in the target hello; the next chunk follows it in one write.
        auto first = target_hello_record(id, "127.0.0.1", kEchoPort, ByteView(payload).first(1000));
        first.insert(first.end(), payload.begin() + 1000, payload.begin() + 1000 + 65536);
        ASSERT_TRUE(c.write(first));
        Bytes back;
        auto got = c.read_exact(1000 + 65536);
        ASSERT_TRUE(got) << got.error().text;
        back.insert(back.end(), got->begin(), got->end());
        // Each chunk is read back before the next is sent, so the data in flight stays at one
        // chunk and neither side can block on full socket buffers.
        for (std::size_t at = 1000 + 65536; at < payload.size(); at += 65536) {
            auto chunk = ByteView(payload).subspan(at, std::min<std::size_t>(65536, payload.size() - at));
            ASSERT_TRUE(c.write(chunk));
            auto echoed = c.read_exact(chunk.size());
            ASSERT_TRUE(echoed) << echoed.error().text;
            back.insert(back.end(), echoed->begin(), echoed->end());
        }
        EXPECT_EQ(tessel::crypto::sha256(back), tessel::crypto::sha256(payload));
    }

    auto st = status();
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kind_name(kind));
        const auto& o = st.at(address_of(kind)).as_object();
        EXPECT_EQ(o.at("authed").to_number<int>(), 1);
        EXPECT_EQ(o.at("targets").to_number<int>(), 1);
        EXPECT_EQ(o.at("auth_failed").to_number<int>(), 0);
        // A lower bound, so the counter may include more than the payload, while the counts around
        // it must match exactly.
        EXPECT_GE(o.at("bytes_up").to_number<std::uint64_t>(), 1000u + 16 * 65536 + 3);
        EXPECT_EQ(tally(st, address_of(kind), "target_hosts", "127.0.0.1:7001"), 1u);
    }
    // Padding records are expected on the TLS carrier alone, 8 of them for its one stream.
    EXPECT_EQ(st.at(kNative).as_object().at("padding_records").to_number<int>(), 0);
    EXPECT_EQ(st.at(kTls).as_object().at("padding_records").to_number<int>(), 8);
    EXPECT_EQ(st.at(kWss).as_object().at("padding_records").to_number<int>(), 0);
    EXPECT_EQ(tally(st, kTls, "sni", "node.test"), 1u);
    EXPECT_EQ(tally(st, kTls, "alpn", "h2,http/1.1"), 1u);
    EXPECT_EQ(tally(st, kWss, "alpn", "http/1.1"), 1u);
    EXPECT_EQ(tally(st, kWss, "user_agents", kAgent), 1u);
}

TEST_F(Ovra2NodeTest, RefusedClientHellosGetNoServerHello) {
    start_node();
    // Built once and used in two cases, so both send identical bytes. "first use" must stay ahead
    // of "replayed", because it is the accepted hello that makes the second one a replay.
    auto replayed = hello();
    struct Case {
        const char* name;
        Bytes hello;
    } cases[] = {
        {"wrong password", hello("guess")},
        {"wrong edge key", hello("secret", unix_now(), kNodeId, key_from_hex(kAeadHex))},
        {"wrong node id", hello("secret", unix_now(), kNodeId + 1)},
        {"stale time", hello("secret", unix_now() - 1000)},
        {"first use", replayed},
        {"replayed", replayed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto carrier = ScriptCarrier::open(options(Kind::Native));
        ASSERT_TRUE(carrier);
        ASSERT_TRUE(carrier->write(c.hello));
        // Five bytes are a TLS record header, enough to tell whether a server hello came. A
        // refused client must see the stream end before that, not a timeout or a partial answer.
        auto header = carrier->read_exact(5);
        if (std::string_view(c.name) == "first use") {
            EXPECT_TRUE(header);
            continue;
        }
        ASSERT_FALSE(header);
        EXPECT_EQ(header.error().kind, tessel::ErrorKind::UnexpectedEof);
    }
    // Of the six cases, five are refused and the first use of the replayed hello is accepted.
    EXPECT_EQ(count(kNative, "auth_failed"), 5u);
    EXPECT_EQ(count(kNative, "authed"), 1u);
}

TEST_F(Ovra2NodeTest, WebSocketUpgradeNeedsThePathAndAFreshToken) {
    start_node();
    struct Case {
        const char* name;
        std::string path;
        std::optional<std::string> token;
        std::string error;
    } cases[] = {
        {"wrong path", "/other", sync_token(kPsk, unix_now()), "upgrade status 404"},
        {"no token", "/api/sync", std::nullopt, "upgrade status 403"},
        {"foreign key", "/api/sync", sync_token(key_from_hex(kAeadHex), unix_now()), "upgrade status 403"},
        {"stale token", "/api/sync", sync_token(kPsk, unix_now() - 1000), "upgrade status 403"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = options(Kind::Wss);
        o.ws_path = c.path;
        o.sync_token = c.token;
        // The upgrade is part of opening a Wss carrier, so a refusal shows up as the error of
        // open() and no client hello is sent. The authed count checked below stays 0 for that
        // reason.
        auto carrier = ScriptCarrier::open(o);
        ASSERT_FALSE(carrier);
        EXPECT_EQ(carrier.error().text, c.error);
    }
    auto st = status();
    EXPECT_EQ(st.at(kWss).as_object().at("ws_rejected").to_number<int>(), 4);
    EXPECT_EQ(st.at(kWss).as_object().at("authed").to_number<int>(), 0);
    // A proper client must still get in afterwards, which shows the four refusals came from the
    // path or token and not from a listener that turns everyone away.
    EXPECT_NO_THROW(ready_stream(Kind::Wss));
}

TEST_F(Ovra2NodeTest, EndsPassThroughBothWays) {
    start_node();
    const auto id = client_id("secret");
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kind_name(kind));
        auto c = ready_stream(kind);
        // The hello carries no early data, so the greeting arrives without the client having sent
        // the target a byte. read_to_end() then succeeds only if the greeter's FIN is passed on as
        // a proper end.
        ASSERT_TRUE(c.write(target_hello_record(id, "127.0.0.1", kGreeterPort, {})));
        auto all = c.read_to_end();  // a clean end: FIN, close_notify or a close frame
        ASSERT_TRUE(all) << all.error().text;
        EXPECT_EQ(*all, text(kGreeting));
    }
    // A client's half-close reaches the target, and the rest of the echo still comes back.
    auto c = ready_stream(Kind::Native);
    auto payload = random_bytes(200000);
    auto first = target_hello_record(id, "127.0.0.1", kEchoPort, ByteView(payload).first(5000));
    first.insert(first.end(), payload.begin() + 5000, payload.end());
    ASSERT_TRUE(c.write(first));
    // Sent after all 200000 bytes: 5000 in the hello and 195000 behind it. The echo target ends
    // its side only on seeing this, so read_to_end() would not finish if the node kept the
    // half-close to itself, and a node that closed both ways would cut the echo short.
    c.shutdown_send();
    auto echoed = c.read_to_end();
    ASSERT_TRUE(echoed) << echoed.error().text;
    EXPECT_EQ(tessel::crypto::sha256(*echoed), tessel::crypto::sha256(payload));
}

TEST_F(Ovra2NodeTest, UnreachableTargetEndsTheStream) {
    start_node();
    auto c = ready_stream(Kind::Native);
    // Nothing listens on port 7999 in this private namespace, so the node's connection is refused.
    ASSERT_TRUE(c.write(target_hello_record(client_id("secret"), "127.0.0.1", 7999, text("lost"))));
    auto r = c.read_to_end();
    // Either a reset or a clean end is accepted, as long as no bytes come back.
    EXPECT_TRUE(!r || r->empty());
    EXPECT_EQ(count(kNative, "target_errors"), 1u);
    // The stream counts as having a target once its hello names one, even though the connection
    // then fails.
    EXPECT_EQ(count(kNative, "targets"), 1u);
}

TEST_F(Ovra2NodeTest, ReadyStreamsAreCountedUntilUsedOrDropped) {
    start_node();
    std::vector<ScriptCarrier> pool;
    for (int i = 0; i < 3; ++i)
        pool.push_back(ready_stream(Kind::Native));
    EXPECT_TRUE(eventually([&](const json::object& st) {
        return st.at(kNative).as_object().at("ready").to_number<int>() == 3;
    }));
    pool.pop_back();  // dropped by its client before any use
    ASSERT_TRUE(pool[0].write(target_hello_record(client_id("secret"), "127.0.0.1", kEchoPort, text("x"))));
    // Waiting for the echoed byte proves the relay is running before the counters are read.
    ASSERT_TRUE(pool[0].read_exact(1));
    EXPECT_TRUE(eventually([&](const json::object& st) {
        const auto& o = st.at(kNative).as_object();
        // Three streams less the dropped one leaves two open, and one of those is in use, so one
        // is ready. The authed count below is a running total and stays at 3.
        return o.at("ready").to_number<int>() == 1 && o.at("open").to_number<int>() == 2;
    }));
    auto o = status().at(kNative).as_object();
    EXPECT_EQ(o.at("authed").to_number<int>(), 3);
    EXPECT_EQ(o.at("targets").to_number<int>(), 1);
    EXPECT_EQ(o.at("target_errors").to_number<int>(), 0);
}

TEST_F(Ovra2NodeTest, DatagramChannelSealsBothWays) {
    start_node();
    auto aead_key = key_from_hex(kAeadHex);
    auto key = *tessel::crypto::Aead::create(tessel::crypto::AeadAlgorithm::Aes256Gcm, aead_key);
    auto wrong = *tessel::crypto::Aead::create(tessel::crypto::AeadAlgorithm::Aes256Gcm, kPsk);
    const auto id = client_id("secret");
    UdpClient udp;
    // Session 77 is used twice to check that the node reuses it: three datagrams give three
    // replies but two sessions.
    for (std::uint64_t session : {77u, 77u, 78u}) {
        auto payload = random_bytes(1200);
        udp.send(client_datagram(key, kNodeId, id, session, "127.0.0.1", kUdpEchoPort, payload));
        auto reply = udp.receive(2s);
        ASSERT_TRUE(reply) << "no reply for session " << session;
        auto opened = open_reply(key, *reply);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->session, session);
        EXPECT_EQ(opened->payload, payload);
    }
    udp.send(client_datagram(wrong, kNodeId, id, 79, "127.0.0.1", kUdpEchoPort, text("x")));
    // Sealed with the right key but carrying the id of a wrong password, so it must be refused
    // after it has been opened; the datagram before it cannot be opened at all.
    udp.send(client_datagram(key, kNodeId, client_id("guess"), 80, "127.0.0.1", kUdpEchoPort, text("x")));
    // Silence is the expected answer to both bad datagrams. The wait also gives the node time to
    // count them before the status is read.
    EXPECT_FALSE(udp.receive(400ms));
    auto o = status().at(kUdp).as_object();
    EXPECT_EQ(o.at("datagrams").to_number<int>(), 5);
    EXPECT_EQ(o.at("authed").to_number<int>(), 3);
    EXPECT_EQ(o.at("bad").to_number<int>(), 2);
    EXPECT_EQ(o.at("sessions").to_number<int>(), 2);
    EXPECT_EQ(o.at("replies").to_number<int>(), 3);
}

TEST_F(Ovra2NodeTest, UdpOverTheStream) {
    start_node();
    for (Kind kind : {Kind::Native, Kind::Wss}) {
        SCOPED_TRACE(kind_name(kind));
        auto c = ready_stream(kind);
        // This host name asks for UDP over the stream instead of naming a machine to connect to.
        // Port 0 goes with it because the real destination follows in the request.
        auto out = target_hello_record(client_id("secret"), "sp.v2.udp-over-tcp.arpa", 0, {});
        auto request = uot_request("127.0.0.1", kUdpEchoPort);
        out.insert(out.end(), request.begin(), request.end());
        // The empty payload checks that packet boundaries survive: it must come back as its own
        // header with length 0, not vanish into its neighbours.
        std::vector<Bytes> payloads{text("abc"), random_bytes(1400), {}};
        for (const auto& p : payloads) {
            auto packet = uot_packet("127.0.0.1", kUdpEchoPort, p);
            out.insert(out.end(), packet.begin(), packet.end());
        }
        ASSERT_TRUE(c.write(out));
        for (const auto& p : payloads) {
            // A reply header is 1 address type byte, 4 bytes of IPv4 address, 2 of port and 2 of
            // length. The port is big-endian: 0x1B5B is 7003, the UDP echo.
            auto head = c.read_exact(1 + 4 + 2 + 2);
            ASSERT_TRUE(head) << head.error().text;
            EXPECT_EQ(Bytes(head->begin(), head->begin() + 7), (Bytes{0x00, 127, 0, 0, 1, 0x1B, 0x5B}));
            // The length is big-endian as well: 1400 arrives as 0x05 0x78, and 5 * 256 + 120 =
            // 1400.
            std::size_t n = std::size_t{(*head)[7]} << 8 | (*head)[8];
            ASSERT_EQ(n, p.size());
            auto body = c.read_exact(n);
            ASSERT_TRUE(body);
            EXPECT_EQ(*body, p);
        }
    }
    EXPECT_EQ(count(kNative, "uot"), 1u);
    EXPECT_EQ(count(kWss, "uot"), 1u);
}

TEST_F(Ovra2NodeTest, DelayHelloHoldsTheServerHello) {
    start_node({"--delay-hello-ms", "700"});
    auto c = ScriptCarrier::open(options(Kind::Native));
    ASSERT_TRUE(c);
    // The clock starts after the connection is open, so only the hello exchange is timed. The 650
    // ms bound leaves some slack below the configured 700 ms.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(exchange_hellos(*c, Kind::Native, hello()));
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 650ms);
    EXPECT_LT(waited, 3s);
}

TEST_F(Ovra2NodeTest, RejectAuthRefusesGoodCredentials) {
    start_node({"--reject-auth"});
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kind_name(kind));
        auto c = ScriptCarrier::open(options(kind));
        // The carrier itself must still open, TLS handshake and WebSocket upgrade included; the
        // switch affects the hello that follows.
        ASSERT_TRUE(c) << c.error().text;
        EXPECT_FALSE(exchange_hellos(*c, kind, hello()));
        EXPECT_EQ(count(address_of(kind), "auth_failed"), 1u);
        EXPECT_EQ(count(address_of(kind), "authed"), 0u);
    }
}

TEST_F(Ovra2NodeTest, CloseAfterHelloEndsTheReadyStream) {
    start_node({"--close-after-hello"});
    auto c = ScriptCarrier::open(options(Kind::Native));
    ASSERT_TRUE(c);
    ASSERT_TRUE(exchange_hellos(*c, Kind::Native, hello()));
    auto rest = c->read_to_end();
    // The server hello has already been read, so nothing more may arrive, whether the stream ends
    // cleanly or by reset.
    EXPECT_TRUE(!rest || rest->empty());
    EXPECT_EQ(count(kNative, "authed"), 1u);
    EXPECT_EQ(count(kNative, "targets"), 0u);
}

TEST_F(Ovra2NodeTest, AcceptNothingAcceptsAndStaysSilent) {
    start_node({"--accept-nothing"});
    auto o = options(Kind::Native);
    // A short limit, because this test has to wait it out twice.
    o.limit = 800ms;
    auto c = ScriptCarrier::open(o);
    ASSERT_TRUE(c) << "TCP is still accepted";
    auto r = exchange_hellos(*c, Kind::Native, hello());
    ASSERT_FALSE(r);
    // The error must be a timeout. An end of stream would mean the node had closed the connection
    // instead of holding it silently.
    EXPECT_EQ(r.error().kind, tessel::ErrorKind::TimedOut);

    auto tls = options(Kind::Tls);
    tls.limit = 800ms;
    // With TLS the silence is met earlier than on the native carrier: the handshake belongs to
    // open(), so open() itself times out.
    auto t = ScriptCarrier::open(tls);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text, "tls handshake: timed out");

    auto st = status();
    // TCP connections are counted even though the node never answers them, and the status port
    // keeps working under this switch.
    EXPECT_EQ(st.at(kNative).as_object().at("accepted").to_number<int>(), 1);
    EXPECT_EQ(st.at(kTls).as_object().at("accepted").to_number<int>(), 1);
    EXPECT_EQ(st.at(kNative).as_object().at("authed").to_number<int>(), 0);
}

}  // namespace
