// The client against the Morph test node, both inside a network namespace made for the test:
// bytes both ways checked by SHA-256, first flights carrying the first bytes, the warm pool,
// cancellation, and the node's faults (wrong key, tampered frame, stalls, refusals).

#include <gtest/gtest.h>

#include <future>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "crypto/digest.hpp"
#include "crypto/random.hpp"
#include "helpers.hpp"
#include "morph/await_helpers.hpp"
#include "morph/dialer.hpp"
#include "morph/protocol.hpp"
#include "runtime/race.hpp"
#include "runtime/timeout.hpp"
#include "support/peer_tls.hpp"
#include "support/process.hpp"

namespace tessel::morph {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using testing::LogCapture;
using testing::run_on_strand;

// Writes the most significant byte first, the order in which exchange() folds the header back into
// n and m: 1000 (0x3e8) becomes six zero bytes, then 03 and e8.
void put_u64(tessel::Bytes& out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// ---- the onward target: reads a 16-byte header (n to receive, m to send), then at once
// receives n bytes and sends m random bytes, then the digests of both, then closes.

asio::awaitable<crypto::Sha256Digest> receive_hashing(tcp::socket* s, std::uint64_t n) {
    // The hash covers what really arrived, so the target never needs the payload itself;
    // run_exchange compares this digest with the one it took before sending.
    crypto::Sha256 h;
    std::vector<std::uint8_t> buf(65536);
    while (n > 0) {
        // The read is capped at the bytes still due, so `n -= got` cannot wrap below zero and
        // nothing after the payload enters the hash.
        auto [ec, got] = co_await s->async_read_some(
            asio::buffer(buf.data(), std::min<std::uint64_t>(n, buf.size())), kTuple);
        // An early end still yields a digest, of the shorter input. The client then sees a
        // mismatch, or its own stream error, rather than a target that hangs.
        if (ec) break;
        h.update(tessel::ByteView(buf.data(), got));
        n -= got;
    }
    co_return h.finish();
}

asio::awaitable<crypto::Sha256Digest> send_random(tcp::socket* s, std::uint64_t m) {
    crypto::Sha256 h;
    std::vector<std::uint8_t> buf(50000);
    while (m > 0) {
        // The last chunk is shorter: 3 MiB (3145728 bytes) goes out as 62 chunks of 50000 and one
        // of 45728.
        const std::size_t n = std::min<std::uint64_t>(m, buf.size());
        crypto::random_fill(std::span(buf.data(), n));
        h.update(tessel::ByteView(buf.data(), n));
        // async_write completes only when all n bytes are written or an error occurs, so n rather
        // than w is taken off m. Awaiting it here also lets the next round overwrite buf.
        auto [ec, w] = co_await asio::async_write(*s, asio::buffer(buf.data(), n), kTuple);
        if (ec) break;
        m -= n;
    }
    co_return h.finish();
}

// Takes the socket by value, so the coroutine frame owns it and the connection closes when the
// frame ends. Both halves below hold only a pointer to it and must therefore finish inside this
// function.
asio::awaitable<void> exchange(tcp::socket s) {
    std::array<std::uint8_t, 16> header{};
    // A peer that closes before sending a full header gets no answer; the session just ends.
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(header), kTuple); ec) co_return;
    std::uint64_t n = 0, m = 0;
    for (int i = 0; i < 8; ++i)
        n = n << 8 | header[i];
    for (int i = 8; i < 16; ++i)
        m = m << 8 | header[i];
    // Asio coroutines start suspended, so neither direction moves until all() awaits them, and
    // then they run side by side.
    auto up = receive_hashing(&s, n);
    auto down = send_random(&s, m);
    auto [got, sent] = co_await tessel::runtime::all(std::move(up), std::move(down));
    // Layout of the trailer: bytes 0 to 31 are the digest of what the target received, 32 to 63
    // that of what it sent. run_exchange checks them in this order.
    std::array<std::uint8_t, 64> digests{};
    std::copy(got.begin(), got.end(), digests.begin());
    std::copy(sent.begin(), sent.end(), digests.begin() + 32);
    co_await asio::async_write(s, asio::buffer(digests), kTuple);
}

// Borrows the acceptor, which must stay in place while the loop runs. The only way out is a failed
// accept, which is what TearDown causes by closing the acceptor.
asio::awaitable<void> serve_exchanges(tcp::acceptor* acceptor) {
    for (;;) {
        auto [ec, s] = co_await acceptor->async_accept(kTuple);
        if (ec) co_return;
        // Fetched before the socket is moved into the session coroutine.
        auto ex = s.get_executor();
        auto session = exchange(std::move(s));
        // Each session gets a strand of its own, because the runtime has several worker threads
        // and the two halves of an exchange work on one socket. Detached, so a long exchange does
        // not hold up the next accept.
        asio::co_spawn(asio::make_strand(ex), std::move(session), asio::detached);
    }
}

// ---- the client's side of one exchange over a dialled stream.

struct ExchangeResult {
    // How much of the request the dial itself took along; the rest is written from this offset.
    std::size_t consumed = 0;
    // Becomes true only if the write succeeded and both digests match.
    bool ok = false;
    // A failed dial leaves its bare text here, while later failures are prefixed "write: " or
    // "read: ". A read error replaces a write error.
    std::string error;
};

// write() may take only part of the data, so the loop advances by the count it returns. The flush
// comes once, after the last piece, and its status is the result. Empty data goes straight to the
// flush, as happens when the first flight carried the whole request.
asio::awaitable<Status> write_everything(MorphStream* s, tessel::ByteView data) {
    while (!data.empty()) {
        auto n = co_await s->write(data);
        if (!n) co_return fail(n.error());
        data = data.subspan(*n);
    }
    co_return co_await s->flush();
}

// Collects until at least n bytes are in. The last chunk is appended whole, so the result can be
// longer than n when the stream delivers more.
asio::awaitable<Result<tessel::Bytes>> read_exactly(MorphStream* s, std::size_t n) {
    tessel::Bytes out;
    std::vector<std::uint8_t> buf(40000);
    while (out.size() < n) {
        auto r = co_await s->read(buf);
        if (!r) co_return fail(r.error());
        // A read of zero bytes means the stream has ended; without this check the loop would spin
        // forever on a short answer.
        if (*r == 0) co_return fail(ErrorKind::UnexpectedEof, "early end");
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    co_return out;
}

// Dials `target` with the first `initial_size` bytes of the request as initial bytes, then
// sends the rest while reading the answer, and checks both digests.
asio::awaitable<ExchangeResult> run_exchange(std::shared_ptr<MorphDialer> dialer, std::string target,
                                             std::size_t initial_size, std::uint64_t up, std::uint64_t down) {
    // The request is the 16-byte header followed by the payload. With up = 1000 it is 1016 bytes
    // long, and 100 initial bytes cover the header and the first 84 payload bytes.
    tessel::Bytes request;
    put_u64(request, up);
    put_u64(request, down);
    tessel::Bytes payload(up);
    crypto::random_fill(payload);
    request.insert(request.end(), payload.begin(), payload.end());
    const auto sent_digest = crypto::sha256(payload);

    ExchangeResult result;
    // first() must not be asked for more than the span holds, hence the min. The view points into
    // `request`, which lives in this frame for the whole exchange.
    const tessel::ByteView initial = tessel::ByteView(request).first(std::min(initial_size, request.size()));
    auto dialed = co_await morph_dial_entry(dialer, testing::target_of(target), initial);
    if (!dialed) {
        result.error = dialed.error().text;
        co_return result;
    }
    // Can be less than what was offered: 1501 initial bytes give 0, and then the whole request
    // goes through write_everything.
    result.consumed = dialed->consumed;
    // Points into `dialed`, so `dialed` must outlive both halves below.
    MorphStream* s = &dialed->stream;
    auto writing = write_everything(s, tessel::ByteView(request).subspan(result.consumed));
    auto reading = read_exactly(s, down + 64);
    // Writing and reading have to overlap. The target sends while it still receives, so with
    // megabytes each way a client that wrote everything first could fill the buffers in both
    // directions and stall.
    auto [wrote, answer] = co_await tessel::runtime::all(std::move(writing), std::move(reading));
    if (!wrote) result.error = "write: " + wrote.error().text;
    // Returns before the answer is sliced, because first(down) and subspan(down) need the full
    // length that read_exactly guarantees on success.
    if (!answer) {
        result.error = "read: " + answer.error().text;
        co_return result;
    }
    const auto received_digest = crypto::sha256(tessel::ByteView(*answer).first(down));
    const tessel::ByteView digests = tessel::ByteView(*answer).subspan(down);
    // The first comparison proves the upward path, the payload as hashed here against what the
    // target got; the second proves the downward path.
    result.ok = wrote && std::equal(sent_digest.begin(), sent_digest.end(), digests.begin()) &&
                std::equal(received_digest.begin(), received_digest.end(), digests.begin() + 32);
    co_return result;
}

// Each test gets its own namespace, runtime, target and key pair. Tests start one or more nodes
// with start_node(), build a dialer for the returned port and push data through
// exchange_through(). The test body runs on a thread outside the namespace, so whatever opens a
// socket has to run on the runtime's workers.
class MorphNode : public ::testing::Test {
  protected:
    void SetUp() override {
        // GoogleTest still calls TearDown after a skip here, with rt_ and target_ unset.
        if (!testing_support::NetNs::available()) GTEST_SKIP() << "needs root and network namespaces";
        LogCapture::active();
        ensure_crypto_provider();
        ns_.emplace(testing_support::NetNs::create("morph"));
        // A network namespace belongs to a thread and is inherited by the threads it starts, so
        // the runtime must be built by a thread that has already entered ns_.
        rt_ = testing::runtime_inside(*ns_, 4);
        keys_ = crypto::x25519_generate_keypair();
        // The target listens inside the namespace: open it on a worker thread.
        std::promise<void> opened;
        asio::post(rt_->io(), [&] {
            // Port 0 lets the system pick a free port; target() reads it back.
            target_.emplace(rt_->io(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
            opened.set_value();
        });
        // Waits until target_ is set, since the next line takes its address. The wait also keeps
        // `opened`, captured by reference, alive until the handler has used it.
        opened.get_future().get();
        asio::co_spawn(rt_->io(), serve_exchanges(&*target_), asio::detached);
    }

    void TearDown() override {
        // Empty when SetUp skipped; rt_ is null then as well and must not be used.
        if (target_) {
            std::promise<void> closed;
            asio::post(rt_->io(), [&] {
                // Makes the pending accept fail, which ends serve_exchanges.
                target_->close();
                closed.set_value();
            });
            closed.get_future().get();
        }
        nodes_.clear();
        rt_.reset();
    }

    // Starts a node with extra switches and gives its port.
    std::uint16_t start_node(std::vector<std::string> extra = {}) {
        // The node gets the private half of keys_ and auth id 77; dialer() uses the public half
        // and the same id by default, so the two agree unless a test changes one of them.
        std::vector<std::string> argv = {std::string(BRENLOW_BIN_DIR) + "/morph_node",
                                         "--cert",
                                         ca_.leaf.cert.string(),
                                         "--key",
                                         ca_.leaf.key.string(),
                                         "--static-key",
                                         crypto::to_hex(keys_.private_key),
                                         "--auth-id",
                                         "77",
                                         "--threads",
                                         "2"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        nodes_.push_back(ns_->spawn(argv));
        // The line serves as the readiness signal as well as the source of the port: no dial
        // starts before the node has announced that it listens.
        auto line = nodes_.back().read_line_starting("morph_node listening on ", std::chrono::seconds(10));
        if (!line) throw std::runtime_error("morph_node did not start: " + nodes_.back().err());
        return static_cast<std::uint16_t>(std::stoul(line->substr(line->rfind(':') + 1)));
    }

    // With an empty sni_root the TLS server name is plain morph.test. With a root, each connection
    // gets a random label under it, which the test certificate covers through *.morph.test.
    std::shared_ptr<MorphDialer> dialer(std::uint16_t port, std::string sni_root = "",
                                        std::uint32_t auth_id = 77) {
        MorphDialerSettings s;
        s.server = "127.0.0.1";
        s.connect_host = "127.0.0.1";
        s.morph_sni_root = std::move(sni_root);
        s.sni = "morph.test";
        s.static_pub = keys_.public_key;
        s.auth_id = auth_id;
        s.server_port = port;
        return build_morph_dialer(std::move(s), rt_->executor());
    }

    std::string target() const { return fmt::format("127.0.0.1:{}", target_->local_endpoint().port()); }

    ExchangeResult exchange_through(const std::shared_ptr<MorphDialer>& d, std::size_t initial,
                                    std::uint64_t up, std::uint64_t down) {
        const std::string t = target();
        // The lambda is no coroutine itself. It passes copies to run_exchange, whose parameters
        // live in the coroutine frame, so nothing depends on the lambda once it has returned.
        return run_on_strand(*rt_,
                             [d, t, initial, up, down]() { return run_exchange(d, t, initial, up, down); });
    }

    // Polls every 20 ms on the calling thread. The check after the loop catches a condition that
    // came true during the last sleep, and makes sure it is evaluated once even with a zero limit.
    static bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return cond();
    }

    // First member, so the CA variable is set before SetUp starts anything, and it is unset and
    // its folder removed only after the other members are gone.
    testing::TrustedCa ca_;
    // Declared before rt_ and nodes_, so it is destroyed after both.
    std::optional<testing_support::NetNs> ns_;
    std::unique_ptr<runtime::Runtime> rt_;
    std::optional<tcp::acceptor> target_;
    std::vector<testing_support::Process> nodes_;
    crypto::X25519KeyPair keys_{};
};

TEST_F(MorphNode, BytesArriveIntactBothWaysWithUpTo1500BytesInTheFirstFlight) {
    const auto port = start_node();
    auto d = dialer(port, "morph.test");  // a fresh random label per connection
    struct Case {
        std::size_t initial;
        std::size_t consumed;
    };
    // Initial bytes travel whole or not at all: 1500 is the most a first flight takes, and one
    // byte more means that none are carried.
    for (const Case c : {Case{0, 0}, Case{16, 16}, Case{1500, 1500}, Case{1501, 0}}) {
        // 3 MiB each way forces many data frames: a frame holds at most 65520 bytes of plaintext,
        // so the answer with its 64 digest bytes needs at least 49.
        const auto r = exchange_through(d, c.initial, 3 << 20, 3 << 20);
        EXPECT_TRUE(r.ok) << "initial " << c.initial << ": " << r.error;
        EXPECT_EQ(r.consumed, c.consumed) << "initial " << c.initial;
    }
    // Log checks run only where capture is active; elsewhere the test rests on behaviour alone.
    if (LogCapture::active()) {
        EXPECT_FALSE(LogCapture::lines_with("[Morph] FF built ").empty());
        EXPECT_FALSE(LogCapture::lines_with("idata=1500 target_kind=ip").empty());
    }
}

TEST_F(MorphNode, WarmPoolIsFilledReusedRefilledAndPruned) {
    const auto port = start_node();
    auto d = dialer(port);
    // Cleared before the pool starts, so the line counts below belong to this test.
    LogCapture::clear();
    start_warm_pool(d);
    ASSERT_TRUE(eventually([&] { return d->pooled_count() == 2; }, std::chrono::seconds(5)));
    // The pool can reach 2 before its summary line is logged, hence a second poll. Where capture
    // is inactive, the right-hand side lets the check pass.
    ASSERT_TRUE(
        eventually(
            [&] { return !LogCapture::lines_with("[Morph] warm pool initial fill: 2/2 (max 4)").empty(); },
            std::chrono::seconds(2)) ||
        !LogCapture::active());

    // A dial takes one pooled connection; the refill after it tops the pool up by two.
    auto r = exchange_through(d, 100, 1000, 1000);
    EXPECT_TRUE(r.ok) << r.error;
    if (LogCapture::active()) {
        EXPECT_EQ(LogCapture::lines_with("[Morph] warm pool HIT (entry age ").size(), 1u);
        EXPECT_TRUE(LogCapture::lines_with("[warm pool MISS]").empty());
        EXPECT_EQ(LogCapture::lines_with("(0-RTT, pool path)").size(), 1u);
    }
    // 2 pooled, minus the one taken, plus 2 refilled makes 3.
    EXPECT_TRUE(eventually([&] { return d->pooled_count() == 3; }, std::chrono::seconds(5)));
    // The count may reach 3 before the refill task has finished, so this waits for its flag to
    // clear before asking for another.
    EXPECT_TRUE(eventually([&] { return !d->refilling.load(); }, std::chrono::seconds(5)));

    // One more from outside the dial path; a full pool would refuse it.
    warm_pool_refill_one(d);
    // 3 + 1 = 4, the maximum named in the fill line.
    EXPECT_TRUE(eventually([&] { return d->pooled_count() == 4; }, std::chrono::seconds(5)));

    // Connections older than 5 s are pruned within about a second.
    EXPECT_TRUE(eventually([&] { return d->pooled_count() == 0; }, std::chrono::seconds(8)));
    morph_cancel(*d);
}

TEST_F(MorphNode, WithTheWarmPoolOffEveryDialIsColdAndNothingIsOpenedAhead) {
    const auto port = start_node();
    auto d = dialer(port);
    // Has to be set before start_warm_pool, which would otherwise begin the initial fill.
    d->warm_pool_enabled = false;
    LogCapture::clear();
    start_warm_pool(d);
    for (int i = 0; i < 2; ++i) {
        auto r = exchange_through(d, 100, 1000, 1000);
        EXPECT_TRUE(r.ok) << r.error;
    }
    // An explicit refill must do nothing either while the pool is off.
    warm_pool_refill_one(d);
    // Something that must not happen cannot be polled for, so this gives an unwanted connection
    // 300 ms to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(d->pooled_count(), 0u);
    EXPECT_FALSE(d->refilling.load());
    if (LogCapture::active()) {
        EXPECT_EQ(LogCapture::lines_with("[warm pool MISS]").size(), 2u);
        EXPECT_TRUE(LogCapture::lines_with("[Morph] warm pool HIT").empty());
        EXPECT_TRUE(LogCapture::lines_with("[Morph] warm pool initial fill").empty());
    }
    morph_cancel(*d);
}

TEST_F(MorphNode, APooledConnectionTheNodeDroppedFallsBackToAColdDial) {
    const auto port = start_node({"--drop-idle-ms", "300"});
    auto d = dialer(port);
    start_warm_pool(d);
    ASSERT_TRUE(eventually([&] { return d->pooled_count() == 2; }, std::chrono::seconds(5)));
    // 700 ms is past the node's 300 ms idle limit but well under the 5 s freshness limit, so the
    // pool still holds the entries as usable although the node has dropped them.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    LogCapture::clear();
    auto r = exchange_through(d, 100, 1000, 1000);
    EXPECT_TRUE(r.ok) << r.error;
    if (LogCapture::active()) {
        // The dial tries the pool once, logs the failure and goes cold; the exchange still
        // succeeds, so the caller never notices the dead connection.
        EXPECT_EQ(LogCapture::lines_with("[Morph] pool path failed -> cold dial fallback: ").size(), 1u);
        EXPECT_EQ(LogCapture::lines_with("[warm pool MISS]").size(), 1u);
        EXPECT_EQ(LogCapture::lines_with("(0-RTT, cold path)").size(), 1u);
    }
    morph_cancel(*d);
}

TEST_F(MorphNode, CancelEmptiesThePoolRefusesDialsAndEndsTheBackgroundTask) {
    const auto port = start_node();
    auto d = dialer(port);
    start_warm_pool(d);
    ASSERT_TRUE(eventually([&] { return d->pooled_count() == 2; }, std::chrono::seconds(5)));
    LogCapture::clear();
    morph_cancel(*d);
    EXPECT_EQ(d->pooled_count(), 0u);
    if (LogCapture::active()) {
        EXPECT_EQ(LogCapture::lines_with("[Morph] cancelled, dropped 2 pooled streams").size(), 1u);
    }
    auto r = exchange_through(d, 0, 10, 10);
    // The bare text shows that the dial itself was refused, before any read or write.
    EXPECT_EQ(r.error, "dialer cancelled");
    warm_pool_refill_one(d);
    morph_cancel(*d);  // an empty pool: nothing more to say
    if (LogCapture::active()) {
        // Still one line since the clear: the second cancel dropped nothing and added none.
        EXPECT_EQ(LogCapture::lines_with("[Morph] cancelled, dropped").size(), 1u);
    }

    // The pruning task notices and lets go of the dialer.
    std::weak_ptr<MorphDialer> weak = d;
    // Gives up the test's own reference, so `weak` expires only once the background work has
    // released the dialer too.
    d.reset();
    EXPECT_TRUE(eventually([&] { return weak.expired(); }, std::chrono::seconds(3)));
}

asio::awaitable<bool> dial_abandoned(std::shared_ptr<MorphDialer> d, std::string target) {
    auto dial = dial_conn(d, testing::target_of(target), {});
    // Reports true when the 400 ms limit passes without a value. The timeout destroys the
    // unfinished dial, and its locals with it.
    auto r = co_await runtime::with_timeout(std::move(dial), std::chrono::milliseconds(400));
    co_return !r.has_value();
}

TEST_F(MorphNode, StalledNodesAreAbandonedCleanly) {
    // An upgrade the node never answers: the caller's limit drops the dial and its permit.
    auto stalled = dialer(start_node({"--stall", "upgrade"}));
    const std::string t = target();
    EXPECT_TRUE(run_on_strand(*rt_, [stalled, t]() { return dial_abandoned(stalled, t); }));
    // A permit kept by the abandoned dial would leave the count one short, and enough such dials
    // would block later upgrades.
    EXPECT_EQ(stalled->upgrade_permits.available(), kUpgradePermits);

    // A node that never finishes TLS: the warm connect gives up after 5 s, silently.
    auto mute = dialer(start_node({"--stall", "tls"}));
    LogCapture::clear();
    const auto begin = std::chrono::steady_clock::now();
    // Calls warm_connect directly, without a pool, so the error it returns can be examined.
    auto entry = run_on_strand(*rt_, [mute]() { return warm_connect(mute); });
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().text, "warm pool handshake timeout");
    EXPECT_EQ(entry.error().kind, ErrorKind::TimedOut);
    // 100 ms of slack below the 5 s limit; the upper bound would catch two such limits in a row,
    // which take 10 s.
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::seconds(9));  // the 5 s limit, not a second one after it
    if (LogCapture::active()) {
        EXPECT_TRUE(LogCapture::lines_with("[Morph]").empty());
    }
}

TEST_F(MorphNode, AWrongKeyOrATamperedFrameFailsClosed) {
    // The tampered frame is the second: the first one's bytes are delivered, nothing after.
    for (const std::vector<std::string>& switches :
         {std::vector<std::string>{"--wrong-static-key"}, std::vector<std::string>{"--tamper-frame", "2"}}) {
        auto d = dialer(start_node(switches));
        // With nothing to upload, the request is just the 16-byte header and fits in the first
        // flight, so the failure shows on the read side. 200000 bytes need at least four frames,
        // so there is a second one to tamper with.
        const auto r = exchange_through(d, 16, 0, 200000);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "read: s2c aead open") << switches[0];
    }
}

TEST_F(MorphNode, TheNodeRefusesAWrongAuthId) {
    // The node was started with 77; only the id differs, the keys match.
    auto d = dialer(start_node(), "", 78);
    LogCapture::clear();
    const auto r = exchange_through(d, 16, 0, 10);
    EXPECT_TRUE(r.error.starts_with("ws upgrade: ")) << r.error;
    if (LogCapture::active()) {
        EXPECT_EQ(LogCapture::lines_with(
                      "FAIL status=403 Forbidden cf-ray= cf-cache= cf-mitigated= server=morph_node "
                      "content-type=text/plain body=\"bad auth id\"")
                      .size(),
                  1u);
    }
}

// ---- replayed and stale first flights, sent by hand.

asio::awaitable<std::string> offer_flight(std::uint16_t port, std::string protocol, std::string path) {
    // Offers a first flight without the dialer, so the same text can be sent twice, and returns
    // the node's HTTP status and body as one string.
    auto ex = co_await asio::this_coro::executor;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    // The certificate does not matter to this probe, which looks only at the node's answer to the
    // flight.
    ctx.set_verify_mode(asio::ssl::verify_none);
    websocket::stream<testing_support::PeerTls> ws(ex, ctx);
    auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), kTuple);
    if (cec) co_return "connect: " + cec.message();
    if (auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple); ec)
        co_return "tls: " + ec.message();
    // The decorator edits the upgrade request as it is built, so it must be set before the
    // handshake. The flight travels in the Sec-WebSocket-Protocol header.
    ws.set_option(websocket::stream_base::decorator([protocol](websocket::request_type& req) {
        req.set(beast::http::field::sec_websocket_protocol, protocol);
    }));
    websocket::response_type res;
    const std::string host = "morph.test";
    // The handshake's error code is ignored: a refusal counts as an error there, yet `res` still
    // holds the status and body to report.
    co_await ws.async_handshake(res, host, path, kTuple);
    co_return fmt::format("{} {}", res.result_int(), res.body());
}

TEST_F(MorphNode, TheNodeRefusesReplayedAndStaleFirstFlights) {
    const auto port = start_node();
    const auto block = *encode_target_block(testing::target_of(target()));
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    auto flight = [&](std::uint64_t ts) {
        // A new ephemeral key each time makes every flight unique, so the stale one cannot be
        // refused as a replay of the fresh one.
        const auto e = crypto::x25519_generate_private();
        auto sealed = seal_first_flight(e, keys_.public_key, first_flight_plaintext(ts, 77, {}, block, {}));
        return base64url_encode(sealed->wire);
    };
    const std::string path = request_path(kDefaultApiPath, 42);
    // The stale flight is 1000 s old and otherwise well formed, so its timestamp is the only
    // reason to refuse it.
    const std::string fresh = flight(now), stale = flight(now - 1000);
    struct Case {
        std::string protocol;
        std::string answer;
    };
    // The order matters: the first use of `fresh` is accepted and makes the second a replay. An
    // accepted upgrade has no body, hence "101 " with its trailing space.
    for (const auto& c : {Case{fresh, "101 "}, Case{fresh, "403 replayed first flight"},
                          Case{stale, "403 stale first flight"}}) {
        const auto p = c.protocol;
        auto answer = run_on_strand(*rt_, [port, p, path]() { return offer_flight(port, p, path); });
        EXPECT_EQ(answer, c.answer);
    }
}

}  // namespace
}  // namespace tessel::morph
