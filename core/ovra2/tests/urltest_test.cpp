// The URL test: the HEAD request and its reply head over TLS, and the whole probe through a
// scripted node that relays to a local HTTPS server standing in for the probe host.

#include "ovra2/urltest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include "ovra2/carrier_open.hpp"
#include "ovra2/internal.hpp"
#include "ovra2/tls_config.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "scripted_node.hpp"
#include "support.hpp"
#include "test_bytes.hpp"

namespace tessel::ovra2 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ovra2_test::NodeScript;
using ovra2_test::ScriptedNode;
using tcp = asio::ip::tcp;
using ovra2_test::bytes_of;

// Feeds the two head parsers directly, without a connection. The cases fix how lenient the number
// is: one plus sign, extra spaces and bare LF line ends pass, while two signs, letters, a missing
// number and 65536, one more than 16 bits hold, give no status.
TEST(ReplyHead, StatusComesFromTheStatusLineAlone) {
    struct Case {
        std::string head;
        std::optional<std::uint16_t> status;
    };
    const Case cases[] = {
        {"HTTP/1.1 204 No Content\r\n\r\n", 204},
        {"HTTP/1.1 +204 No Content\r\n\r\n", 204},
        {"HTTP/1.1  302\r\nLocation: x\r\n\r\n", 302},
        {"HTTP/1.1 204\n\n", 204},
        {"HTTP/1.1 204 OK\r\nX-Junk: \xff\xfe\r\n\r\n", 204},  // other lines may carry any bytes
        {"HTTP/1.1 abc\r\n\r\n", std::nullopt},
        {"HTTP/1.1\r\n\r\n", std::nullopt},
        {"HTTP/1.1 65536\r\n\r\n", std::nullopt},
        {"HTTP/1.1 ++204\r\n\r\n", std::nullopt},
        {"HTTP/1.1 204 \xff\r\n\r\n", std::nullopt},  // but the status line must be text
    };
    for (const auto& c : cases) {
        const auto head = bytes_of(c.head);
        EXPECT_EQ(reply_status(head), c.status) << c.head;
    }
    // The result is the offset just past the blank line: 12 bytes of status line and 4 of CRLF
    // CRLF make 16, and "rest" is not counted. With the last LF missing there is no end yet.
    EXPECT_EQ(reply_head_end(bytes_of("HTTP/1.1 204\r\n\r\nrest")), 16u);
    EXPECT_EQ(reply_head_end(bytes_of("HTTP/1.1 204\r\n\r")), std::nullopt);
}

// A stand-in for the probe host: TLS with the test CA's certificate for probe.test; answers
// each request head with the next scripted reply.
struct HttpsScript {
    // A connection gets these in order, and a new connection starts again at the first. When
    // empty, the server completes the handshake and answers nothing.
    std::vector<std::string> replies;
    bool byte_by_byte = false;
    bool close_notify_after = false;  // end cleanly after the replies (else keep the stream open)
    bool stranger_cert = false;       // a certificate the client does not trust
};

// Runs on a one-thread runtime of its own, so it keeps answering while the test thread blocks on
// the client's runtime. accept_loop starts a serve coroutine per connection, and what those record
// reaches the test thread through requests().
class HttpsServer {
  public:
    explicit HttpsServer(HttpsScript script)
        : script_(std::move(script)),
          ctx_(ovra2_test::server_tls_context(script_.stranger_cert ? ovra2_test::Pki::get().stranger_leaf()
                                                                    : ovra2_test::Pki::get().node_leaf())),
          acceptor_(rt_.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(asio::make_strand(rt_.io()), accept_loop(), asio::detached);
    }
    // The coroutines use the members through this, so the runtime is shut down before the members
    // are destroyed.
    ~HttpsServer() { rt_.shutdown(); }

    tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

  private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, sock] = co_await acceptor_.async_accept(as_tuple_awaitable);
            // An accept error ends the loop for good; connections already being served go on.
            if (ec) co_return;
            asio::co_spawn(asio::make_strand(rt_.io()), serve(std::move(sock)), asio::detached);
        }
    }
    asio::awaitable<void> serve(tcp::socket sock) {
        // The stream lives in this coroutine's frame, so returning from here also closes the
        // connection.
        testing_support::PeerTls tls(std::move(sock), *ctx_);
        auto [hs] = co_await tls.async_handshake(asio::ssl::stream_base::server, as_tuple_awaitable);
        // A client that rejects the certificate makes the handshake fail; nothing is recorded for
        // it.
        if (hs) co_return;
        std::string pending;
        for (const auto& reply : script_.replies) {
            std::size_t end;
            // A request may come in pieces, or with the start of the next one behind it. pending
            // collects until a blank line is there and keeps the remainder for the next reply.
            while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
                char buf[1024];
                auto [ec, n] = co_await tls.async_read_some(asio::buffer(buf), as_tuple_awaitable);
                if (ec) co_return;
                pending.append(buf, n);
            }
            {
                // The request is stored before its reply goes out, so a test whose client has been
                // answered can rely on finding it in requests().
                std::lock_guard lock(mu_);
                requests_.push_back(pending.substr(0, end + 4));
            }
            pending.erase(0, end + 4);
            if (script_.byte_by_byte) {
                // Each byte is a write of its own and so a TLS record of its own, which lets the
                // client meet the blank line split between reads.
                for (char c : reply)
                    co_await asio::async_write(tls, asio::buffer(&c, 1), as_tuple_awaitable);
            } else {
                co_await asio::async_write(tls, asio::buffer(reply), as_tuple_awaitable);
            }
        }
        if (script_.close_notify_after) {
            co_await tls.async_shutdown(as_tuple_awaitable);
            co_return;
        }
        // Without this read the coroutine would return and close the connection, and the client
        // would see an end of stream where the test wants a timeout.
        char buf[64];
        co_await tls.async_read_some(asio::buffer(buf), as_tuple_awaitable);  // until the client goes
    }

    HttpsScript script_;
    std::shared_ptr<asio::ssl::context> ctx_;
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
    runtime::Runtime rt_{1};
    // Declared after rt_, because it is built on that io context and has to be destroyed before
    // it.
    tcp::acceptor acceptor_;
};

std::string expected_request(std::string_view host) {
    return std::string("HEAD /generate_204 HTTP/1.1\r\nHost: ") + std::string(host) +
           "\r\nUser-Agent: " + std::string(kBrowserUserAgent) + "\r\nConnection: keep-alive\r\n\r\n";
}

// One request over TLS straight to the server (a plain carrier under the URL-test TLS).
asio::awaitable<Status> one_request(tcp::endpoint at, Clock::duration deadline_in) {
    TcpSocket sock(co_await asio::this_coro::executor);
    // With use_awaitable a failed connect or handshake throws, so the Status returned below speaks
    // only of the request.
    co_await sock.async_connect(at, asio::use_awaitable);
    UrlTestTls tls(CarrierStream(std::move(sock)), *urltest_tls_config());
    EXPECT_TRUE(begin_client_session(tls.native_handle(), "probe.test"));
    co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    // The deadline is taken after the handshake, so connecting does not use it up. A negative
    // deadline_in gives a time already past.
    auto took = co_await ovra2_urltest(Clock::now() + deadline_in, tls, "read");
    if (!took) co_return fail(std::move(took.error()));
    EXPECT_GE(*took, Clock::duration::zero());
    co_return Status{};
}

// The probe host is set outside the fixture object and would outlast it, so TearDown puts the
// default back for later tests. The name probe.test is on the test server's certificate. The
// runtime here carries the client side only.
class UrlTest : public ::testing::Test {
  protected:
    void SetUp() override { set_urltest_probe_host("probe.test"); }
    void TearDown() override { set_urltest_probe_host(std::string(URLTEST_PROBE_HOST)); }
    runtime::Runtime rt_{2};
};

TEST_F(UrlTest, RepliesAreReadToTheEndOfTheirHead) {
    struct Case {
        std::string reply;
        bool byte_by_byte;
        std::string error;  // empty: success
    };
    // This pushes the head past what the reader accepts, which is reported as a bad status
    // although the status line says 204.
    const std::string big(5000, 'h');
    const Case cases[] = {
        {"HTTP/1.1 204 No Content\r\n\r\n", false, ""},
        {"HTTP/1.1 100 Continue\r\n\r\n", false, ""},
        {"HTTP/1.1 599 Odd\r\n\r\n", false, ""},
        {"HTTP/1.1 +204 No Content\r\n\r\n", false, ""},
        {"HTTP/1.1 204 No Content\r\nServer: caf\xe9\r\n\r\n", false, ""},
        {"HTTP/1.1 204 No Content\r\nDate: today\r\n\r\n", true, ""},
        {"HTTP/1.1 99 Low\r\n\r\n", false, "ovra2 urltest bad status"},
        {"HTTP/1.1 600 High\r\n\r\n", false, "ovra2 urltest bad status"},
        {"HTTP/1.1 abc\r\n\r\n", false, "ovra2 urltest bad status"},
        {"HTTP/1.1\r\n\r\n", false, "ovra2 urltest bad status"},
        {"HTTP/1.1 204 OK\r\nX: " + big + "\r\n\r\n", false, "ovra2 urltest bad status"},
    };
    for (const auto& c : cases) {
        // A new server per case keeps its request list to the one request checked below.
        HttpsServer server({{c.reply}, c.byte_by_byte, false});
        const auto r = rt_.block_on(one_request(server.endpoint(), 5s));
        // Success becomes an empty string, so one comparison covers both outcomes and shows the
        // text on a mismatch.
        EXPECT_EQ(r ? std::string() : r.error().text, c.error) << c.reply.substr(0, 40);
        if (!r) {
            EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
        }
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0], expected_request("probe.test"));
        // For the ten characters of probe.test that is 198 bytes. The fixed 188 also catches a
        // changed kBrowserUserAgent, which expected_request would simply follow.
        EXPECT_EQ(expected_request("probe.test").size(), 188u + std::string("probe.test").size());
    }
}

TEST_F(UrlTest, EndsAndDeadlinesHaveTheirOwnTexts) {
    // The reply lacks its blank line and the server then closes TLS cleanly, so the reader still
    // wants more when the end arrives.
    HttpsServer cut({{"HTTP/1.1 204 No Content\r\n"}, false, true});
    const auto eof = rt_.block_on(one_request(cut.endpoint(), 5s));
    ASSERT_FALSE(eof);
    EXPECT_EQ(eof.error().kind, ErrorKind::UnexpectedEof);
    EXPECT_EQ(eof.error().text, "ovra2 urltest read eof");

    HttpsServer mute({{}, false, false});
    // The deadline has passed before reading starts, so the outcome does not hang on the server's
    // speed.
    const auto late = rt_.block_on(one_request(mute.endpoint(), -1ms));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, ErrorKind::TimedOut);
    EXPECT_EQ(late.error().text, "ovra2 urltest read timeout");

    // Here time runs out in the middle of a head: the status line arrives, the blank line never
    // does, and the stream stays open.
    HttpsServer silent({{"HTTP/1.1 204 No Content\r\n"}, false, false});
    const auto slow = rt_.block_on(one_request(silent.endpoint(), 300ms));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().text, "ovra2 urltest read timeout");
}

// The whole probe: node (any carrier) -> relay -> HTTPS server.
NodeScript relaying(CarrierKind kind, tcp::endpoint to) {
    // Key, password and node id have to match those in test_config, or the node would not accept
    // the client's authentication.
    NodeScript s;
    s.carrier = kind;
    s.edge_psk = ovra2_test::test_psk();
    s.client_id = derive_client_id("pw");
    s.node_id = 7;
    // The node relays here whatever target it is given, so the probe can name probe.test and port
    // 443 while the server listens on a free local port.
    s.relay_to = to;
    return s;
}

// Uses the shared limiter; tests that need their own call limited_probe. The optional is always
// filled, so *r is the Result and **r the measured values.
asio::awaitable<std::optional<Result<Ovra2ProbeResult>>> probe(Ovra2ClientConfig config,
                                                               Clock::duration limit) {
    auto r = co_await ovra2_urltest_probe(std::move(config), limit, entry_race_state(), urltest_open_limiter());
    co_return std::optional<Result<Ovra2ProbeResult>>(std::move(r));
}

TEST_F(UrlTest, ProbeMeasuresThroughEachCarrier) {
    const std::string ok = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
    for (auto kind : {CarrierKind::Native, CarrierKind::CarrierTls, CarrierKind::HoneyPotWss}) {
        SCOPED_TRACE(std::string(carrier_kind_name(kind)));
        // Two replies, since an attempt sends two requests over one connection; both attempts
        // start from the first reply again.
        HttpsServer server({{ok, ok}, false, false});
        ScriptedNode node(relaying(kind, server.endpoint()));
        auto r = rt_.block_on(probe(ovra2_test::test_config(node.address(), kind), 5s));
        ASSERT_TRUE(*r) << (*r).error().text;
        const auto& p = **r;
        EXPECT_EQ(p.mode, "unified_second");
        EXPECT_EQ(p.latency, p.second_ms);
        // A loopback reply can take less than a millisecond, yet the reported time has to be at
        // least 1.
        EXPECT_GE(p.second_ms, 1);
        EXPECT_GE(p.first_ms, p.open_ms);
        EXPECT_TRUE(p.attempt == 1 || p.attempt == 2);
        // Both attempts ran (a second one after a success), two requests each.
        EXPECT_EQ(server.requests().size(), 4u);
        const auto seen = node.observed();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen[0].target_host, "probe.test");
        EXPECT_EQ(seen[0].target_port, 443);
        EXPECT_TRUE(seen[0].initial.empty());
    }
}

TEST_F(UrlTest, FailedSecondRequestFallsBackToTheFirst) {
    // Each connection answers once with a redirect (any status counts) and then ends.
    HttpsServer server({{"HTTP/1.1 302 Found\r\nLocation: /\r\n\r\n"}, false, true});
    ScriptedNode node(relaying(CarrierKind::Native, server.endpoint()));
    auto r = rt_.block_on(probe(ovra2_test::test_config(node.address(), CarrierKind::Native), 5s));
    ASSERT_TRUE(*r) << (*r).error().text;
    EXPECT_EQ((*r)->mode, "first_fallback");
    // A time of -1 stands for a second request that gave no measurement, so the latency must come
    // from the first.
    EXPECT_EQ((*r)->second_ms, -1);
    EXPECT_EQ((*r)->latency, (*r)->first_ms);
}

TEST_F(UrlTest, BothAttemptsFailingNameEachFailure) {
    // The probe host's certificate must chain to the trust anchors, whatever the node's mode.
    HttpsServer untrusted({{}, false, false, true});
    ScriptedNode node(relaying(CarrierKind::Native, untrusted.endpoint()));
    auto config = ovra2_test::test_config(node.address(), CarrierKind::Native);
    config.insecure_skip_verify = true;
    auto r = rt_.block_on(probe(config, 5s));
    ASSERT_FALSE(*r);
    EXPECT_EQ((*r).error().kind, ErrorKind::Other);
    // The [^;]* parts cannot run past the separator, so the certificate failure has to appear in
    // the text of attempt1 itself and not just in that of attempt2.
    const std::regex expected(
        "ovra2 urltest all attempts failed: attempt1=ovra2 urltest tls handshake: [^;]*certificate verify "
        "failed[^;]*; "
        "attempt2=ovra2 urltest tls handshake: .*certificate verify failed.*");
    EXPECT_TRUE(std::regex_match((*r).error().text, expected)) << (*r).error().text;

    // A name with spaces is no valid server name. The new value counts for the next probe, with no
    // change to the configuration.
    set_urltest_probe_host("not a host");
    auto bad = rt_.block_on(probe(config, 5s));
    ASSERT_FALSE(*bad);
    EXPECT_EQ(
        (*bad).error().text,
        "ovra2 urltest all attempts failed: attempt1=ovra2 urltest bad sni; attempt2=ovra2 urltest bad sni");
}

// The result is dropped, since the callers only want a permit held. The coroutine keeps just the
// pointer, so the limiter must outlive the task; the same holds for limited_probe.
asio::awaitable<void> hold_probe(Ovra2ClientConfig config, ProbeOpenLimiter* limiter) {
    co_await ovra2_urltest_probe(std::move(config), 5s, entry_race_state(), *limiter);
}

asio::awaitable<Result<Ovra2ProbeResult>> limited_probe(Ovra2ClientConfig config, Clock::duration limit,
                                                        ProbeOpenLimiter* limiter) {
    co_return co_await ovra2_urltest_probe(std::move(config), limit, entry_race_state(), *limiter);
}

TEST_F(UrlTest, OpeningsWaitForOneOfEightPermits) {
    // Eight probes hang in their openings (the node never answers the client hello) and have not
    // stalled yet; a ninth with a 1 s budget cannot get a permit in time.
    EXPECT_EQ(urltest_open_limiter().slots.available(), kProbeOpenPermits);
    // A limiter of its own keeps the hanging probes off the shared one. The 20 s stall time is
    // longer than the test, so the holders keep their permits throughout.
    ProbeOpenLimiter limiter(kProbeOpenPermits, 20s);
    NodeScript mute = relaying(CarrierKind::Native, tcp::endpoint());
    mute.relay_to.reset();
    mute.delay_before_hello = 20s;
    ScriptedNode node(mute);
    const auto config = ovra2_test::test_config(node.address(), CarrierKind::Native);
    std::vector<runtime::Task<void>> holders;
    for (int i = 0; i < 8; ++i)
        holders.push_back(runtime::spawn_task(asio::make_strand(rt_.io()), hold_probe(config, &limiter)));
    // Polls up to 100 times at 10 ms, about 1 s, until all eight are connected. Only then are the
    // permits surely taken; a ninth probe started earlier could get one.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 100 && node.accepted() < 8; ++i)
            std::this_thread::sleep_for(10ms);
        return node.accepted() == 8;
    }());

    auto r = rt_.block_on(limited_probe(config, 1s, &limiter));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
    // Both attempts wait about the full second for a permit. Up to 10 ms may be gone before the
    // wait starts, so 990 to 1000 are accepted.
    const std::regex expected(
        "ovra2 urltest all attempts failed: attempt1=ovra2 urltest open_ready permit timeout after "
        "(99[0-9]|1000)ms; "
        "attempt2=ovra2 urltest open_ready permit timeout after (99[0-9]|1000)ms");
    EXPECT_TRUE(std::regex_match(r.error().text, expected)) << r.error().text;
    // Still eight, so the ninth probe opened no connection while it waited.
    EXPECT_EQ(node.accepted(), 8u);
    // The holders give their permits back on the way out.
    for (auto& h : holders) {
        h.abort();
        // Joining waits until the coroutine has ended; only then can the permits be counted and
        // the limiter go out of scope.
        rt_.block_on(h.join());
    }
    EXPECT_EQ(limiter.slots.available(), kProbeOpenPermits);
}

// A TCP port that never completes a handshake: its listener's accept queue is full, so the
// kernel drops every further connect unanswered.
class Blackhole {
  public:
    Blackhole() : listener_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), false), filler_(io_) {
        // The constructor already listens with the largest backlog, and this second call lowers it
        // to 0. Linux still queues one connection then; filler_ takes that place and is never
        // accepted.
        listener_.listen(0);
        filler_.connect(listener_.local_endpoint());
    }
    std::string address() const { return fmt::format("127.0.0.1:{}", listener_.local_endpoint().port()); }

  private:
    // Never run, as both sockets use blocking calls only. It comes first because they are built on
    // it.
    asio::io_context io_;
    tcp::acceptor listener_;
    tcp::socket filler_;
};

TEST_F(UrlTest, NodesThatNeverAnswerDoNotKeepPermitsFromHealthyOnes) {
    // Two permits and a stall time of 200 ms: a dead opening has to pass its permit on after that
    // time, long before its attempt ends.
    ProbeOpenLimiter limiter(2, 200ms);
    Blackhole dead;
    const std::string ok = "HTTP/1.1 204 No Content\r\n\r\n";
    HttpsServer server({{ok, ok}, false, false});
    ScriptedNode node(relaying(CarrierKind::Native, server.endpoint()));

    // The dead ones come first and take both permits; each of their attempts lasts 3 s.
    std::vector<runtime::Task<Result<Ovra2ProbeResult>>> dead_probes;
    for (int i = 0; i < 3; ++i)
        dead_probes.push_back(runtime::spawn_task(
            asio::make_strand(rt_.io()),
            limited_probe(ovra2_test::test_config(dead.address(), CarrierKind::Native), 5s, &limiter)));
    // With three dead probes and two permits, two hold and one queues. Waiting for this makes sure
    // the healthy probes come in behind them.
    ASSERT_TRUE(ovra2_test::eventually([&] { return limiter.slots.available() == 0 && limiter.slots.waiting() == 1; }));

    // Two attempts of 1 s each end before a dead opening that kept its permit would let it go.
    std::vector<runtime::Task<Result<Ovra2ProbeResult>>> healthy;
    for (int i = 0; i < 6; ++i)
        healthy.push_back(runtime::spawn_task(
            asio::make_strand(rt_.io()),
            limited_probe(ovra2_test::test_config(node.address(), CarrierKind::Native), 1s, &limiter)));
    for (auto& h : healthy) {
        auto r = rt_.block_on(h.join());
        // The outer check is that the task delivered a result at all, the inner one that the probe
        // succeeded.
        ASSERT_TRUE(r);
        EXPECT_TRUE(*r) << r->error().text;
    }
    // Not an exact count, because a probe may open a connection for each of its two attempts.
    EXPECT_GE(node.accepted(), 6u);
    // This shows that the healthy probes got through while the dead ones were still running, not
    // because those had ended and freed their permits.
    for (auto& d : dead_probes)
        EXPECT_FALSE(d.is_finished()) << "the dead openings are still waiting for an answer";

    // The dead probes still point at limiter, so they are ended and joined before it is destroyed.
    for (auto& d : dead_probes) {
        d.abort();
        rt_.block_on(d.join());
    }
    // Exactly two: a permit passed on at the stall must not be given back a second time when its
    // probe ends.
    EXPECT_EQ(limiter.slots.available(), 2u);
}

}  // namespace
}  // namespace tessel::ovra2
