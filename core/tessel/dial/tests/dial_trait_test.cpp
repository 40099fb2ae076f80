/*
 * Checks dialing, closing and switching of dialers over the ovra2, anytls and morph clients. The
 * DialTrait fixture owns the runtime, and its dial helpers block the test thread until the
 * coroutine has finished. Most ovra2 pools here get an opener that fails, so the error text shows
 * how far a dial came: "fake open failed" means that it passed the port and closed checks. The
 * last test connects to a real loopback peer and compares the bytes that arrive there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "morph/tls.hpp"
#include "ovra2/tcp.hpp"
#include "refused_open.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "tessel/dial/dial_trait.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using tessel::net::Target;

// Brackets are stripped from both ends in whatever number and order, so "][x[]" gives "x", while
// those inside "a[b]c" stay. An IPv6 address comes out in its short lower-case form, and a text of
// brackets alone becomes empty.
TEST(Ovra2Host, AddressesInTextFormNamesWithoutOuterBrackets) {
    const struct {
        Target target;
        const char* host;
    } cases[] = {
        {Target::named("example.com", 443), "example.com"},
        {Target::named("1.2.3.4", 53), "1.2.3.4"},
        {Target::named("2001:DB8:0::1", 443), "2001:db8::1"},
        {Target::named("[[x]]", 1), "x"},
        {Target::named("][x[]", 1), "x"},
        {Target::named("[[::1]]", 0), "::1"},
        {Target::named("a[b]c", 1), "a[b]c"},
        {Target::named("", 443), ""},
        {Target::named("[]", 443), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tessel::ovra2_host(c.target), c.host) << c.target.text();
}

// The node id is what lets the switching test tell one dialer's pool from another's.
tessel::ovra2::SharedOvra2Config test_config(std::uint16_t node_id = 0) {
    auto c = std::make_shared<tessel::ovra2::Ovra2ClientConfig>();
    c->node_id = node_id;
    c->server = "127.0.0.1:9";
    c->entry_candidates = {"127.0.0.1:9"};
    return c;
}

// A ready stream to a local peer: the pool's opener skips the carrier's hello exchange.
asio::awaitable<tessel::Result<tessel::ovra2::ReadyStream>> connect_open(tcp::endpoint peer) {
    tcp::socket socket(co_await asio::this_coro::executor);
    // A failed connect throws here, because use_awaitable reports errors as exceptions, instead of
    // coming back as an error Result.
    co_await socket.async_connect(peer, asio::use_awaitable);
    co_return tessel::ovra2::CarrierStream(std::move(socket));
}

class DialTrait : public ::testing::Test {
  protected:
    // Each call builds a new pool, so closing one dialer leaves the others open.
    tessel::SharedDialer refusing_dialer(std::uint16_t node_id = 0) {
        return tessel::make_dialer(tessel::ovra2::new_ovra2_pool(
            rt.executor(), test_config(node_id),
            [](const tessel::ovra2::SharedOvra2Config& c) { return refuse_open(c); }));
    }
    // Works for ovra2 dialers only: std::get throws for a variant that holds another client.
    static bool closed(const tessel::SharedDialer& d) {
        return std::get<tessel::ovra2::SharedOvra2Pool>(d->variant())->closed.load();
    }
    // A dial result has no empty state, so it comes back from the runtime inside an optional.
    static asio::awaitable<std::optional<tessel::Result<tessel::DialResult>>> dial_once(
        tessel::SharedDialer d, Target target, std::span<const std::uint8_t> initial) {
        co_return co_await tessel::dial_target(std::move(d), std::move(target), initial);
    }
    tessel::Result<tessel::DialResult> dial(tessel::SharedDialer d, Target target,
                                            std::span<const std::uint8_t> initial = {}) {
        // dial_once fills the optional whenever it returns, so it is dereferenced unchecked. The
        // initial bytes are only a view, which holds because the caller waits here until the dial
        // is over.
        return std::move(*rt.block_on(dial_once(std::move(d), std::move(target), initial)));
    }
    tessel::Result<tessel::DialResult> dial(tessel::SharedDialer d, std::string_view text,
                                            std::span<const std::uint8_t> initial = {}) {
        auto target = Target::parse(text);
        EXPECT_TRUE(target) << text;
        // EXPECT_TRUE does not stop the helper, so an unreadable text needs a placeholder target
        // to go on and return a Result.
        return dial(std::move(d), target.value_or(Target::named("unreadable", 1)), initial);
    }

    tessel::runtime::Runtime rt{4};
};

// The dialer is closed first, so both errors are possible at once: port 0 must still give the port
// error, and only a good port gets as far as the closed pool.
TEST_F(DialTrait, TargetErrorsComeBeforeThePool) {
    auto d = refusing_dialer();
    tessel::close_dialer(*d);
    // A target text without a port, or with one out of range, never becomes a target; the
    // listeners pass such a port on as 0.
    auto port_zero = dial(d, Target::named("h", 0)).error();
    EXPECT_EQ(port_zero.text, "bad target port");
    EXPECT_EQ(port_zero.kind, tessel::ErrorKind::InvalidInput);
    auto closed_error = dial(d, "h:443").error();
    EXPECT_EQ(closed_error.text, "ovra2 pool closed");
    EXPECT_EQ(closed_error.kind, tessel::ErrorKind::BrokenPipe);
    EXPECT_EQ(dial(refusing_dialer(), "[::1]:443").error().text, "fake open failed")
        << "client errors unchanged";
}

// Closes an anytls and a morph dialer, then checks that each refuses dials with its own texts.
TEST_F(DialTrait, EveryKindIsClosedThroughItsOwnClient) {
    tessel::anytls::AnyTLSConfig params;
    params.server = "node.example";
    params.server_ip = "127.0.0.1";
    params.server_port = 9;
    auto anytls = tessel::anytls::build_anytls_config(params);
    ASSERT_TRUE(anytls) << anytls.error().text;
    tessel::morph::ensure_crypto_provider();
    auto morph = tessel::morph::build_morph_dialer(rt.executor(), "node.example", "", "node.example",
                                                   "/api/v3/sync", "127.0.0.1", {}, 2, 0, 9, false);
    ASSERT_TRUE(morph) << morph.error().text;

    const auto a = tessel::make_dialer(*anytls);
    const auto m = tessel::make_dialer(*morph);
    EXPECT_EQ(a->code(), 2u);
    EXPECT_EQ(m->code(), 1u);
    tessel::close_dialer(*a);
    tessel::close_dialer(*m);
    // The flags are read through the pointers kept from the builders, which proves that
    // close_dialer reached these very clients and not copies of them.
    EXPECT_TRUE((*anytls)->cancelled);
    EXPECT_TRUE((*morph)->cancelled);
    const std::vector<std::uint8_t> initial(10, 1);
    // Their own closed errors come back unchanged.
    EXPECT_EQ(dial(a, "example.com:443").error().text, "dialer cancelled");
    EXPECT_EQ(dial(m, "example.com:443", initial).error().text, "dialer cancelled");
    // Port 0 is refused before either client is asked.
    EXPECT_EQ(dial(a, Target::named("example.com", 0)).error().text, "bad target port");
    EXPECT_EQ(dial(m, Target::named("example.com", 0), initial).error().text, "bad target port");

    // A port the listener could not read is refused in the words of the client that reads it.
    struct Case {
        tessel::net::PortFault fault;
        std::string_view anytls, morph, ovra2;
    };
    using F = tessel::net::PortFault;
    // anytls words all four faults differently, morph keeps only the missing port apart from the
    // rest, and ovra2 has one text for them all.
    const Case cases[] = {
        {F::Missing, "missing port", "missing port", "bad target port"},
        {F::Empty, "bad port: empty text", "bad port", "bad target port"},
        {F::InvalidDigit, "bad port: invalid digit", "bad port", "bad target port"},
        {F::TooLarge, "bad port: number too large", "bad port", "bad target port"},
    };
    for (const auto& c : cases) {
        const Target t = Target::unread_port("example.com", c.fault);
        // Both dialers were closed above, so getting the port text instead of "dialer cancelled"
        // shows that an unreadable port is refused first.
        const auto at = dial(a, t).error();
        EXPECT_EQ(at.text, c.anytls);
        EXPECT_EQ(at.kind, tessel::ErrorKind::InvalidInput);
        EXPECT_EQ(dial(m, t, initial).error().text, c.morph);
        EXPECT_EQ(dial(refusing_dialer(), t).error().text, c.ovra2);
    }
}

// Sixteen readers dial in a loop while the test thread replaces the dialer forty times. The
// readers only count broken rules; the counts are checked once all of them have been joined.
TEST_F(DialTrait, SwapWhileDialsRun) {
    tessel::DialerSlot slot(refusing_dialer(0));
    std::atomic<bool> done{false};
    std::atomic<int> published{0};
    std::atomic<int> held_closed{0}, stale_copies{0}, dials{0};

    // A static function gets its arguments copied into the coroutine frame, whereas a lambda's
    // captures would die with the lambda object. The pointers lead to locals of the test, which
    // outlive the readers because of the joins below.
    struct Reader {
        static asio::awaitable<void> run(tessel::DialerSlot* slot, std::atomic<bool>* done,
                                         std::atomic<int>* published, std::atomic<int>* held_closed,
                                         std::atomic<int>* stale_copies, std::atomic<int>* dials) {
            const Target target = Target::named("example.com", 443);
            while (!*done) {
                // Must be read before the slot. In the other order a reader could take node 5, see
                // 6 published in between, and count a stale copy where there is none.
                const int newest = *published;
                auto d = co_await slot->current();
                const auto& pool = std::get<tessel::ovra2::SharedOvra2Pool>(d->variant());
                // A copy taken after a switch completed is never of an older node.
                if (pool->config->node_id < newest) ++*stale_copies;
                // A dialer is closed only once it has left the slot.
                if (pool->closed && co_await slot->current() == d) ++*held_closed;
                // pool refers into the dialer that d owns, so it must not be used after this move:
                // the slot may have let go of its own copy.
                auto r = co_await tessel::dial_target(std::move(d), target, {});
                ++*dials;
            }
        }
    };
    std::vector<tessel::runtime::Task<void>> readers;
    for (int i = 0; i < 16; ++i)
        readers.push_back(tessel::runtime::spawn_task(
            rt.executor(), Reader::run(&slot, &done, &published, &held_closed, &stale_copies, &dials)));

    std::vector<tessel::SharedDialer> generations;
    for (std::uint16_t g = 1; g <= 40; ++g) {
        auto next = refusing_dialer(g);
        generations.push_back(next);
        // block_on returns once the switch is complete and only then is the number published, so
        // published never runs ahead of the slot.
        rt.block_on(tessel::replace_dialer(slot, next));
        published = g;
        // Gives the readers time to dial on this generation before the next switch.
        std::this_thread::sleep_for(2ms);
    }
    // Each reader looks at the flag between dials, so it finishes the dial it is in and then ends.
    done = true;
    for (auto& r : readers)
        rt.block_on(r.join());

    // Zero violations would prove nothing if the readers had hardly run.
    EXPECT_GT(dials, 100);
    EXPECT_EQ(held_closed, 0);
    EXPECT_EQ(stale_copies, 0);
    // Stops one short, because the last generation is still in the slot: of the 40, numbers 1 to
    // 39 must be closed.
    for (std::size_t g = 0; g + 1 < generations.size(); ++g)
        EXPECT_TRUE(closed(generations[g])) << "generation " << g + 1;
    auto current = rt.block_on(slot.current());
    EXPECT_EQ(current, generations.back());
    EXPECT_FALSE(closed(current));
    EXPECT_EQ(dial(current, "example.com:443").error().text, "fake open failed");

    // A copy taken before a switch completes on its own dialer, closed under it.
    auto before = rt.block_on(slot.current());
    // before still holds generation 40 when 41 takes its place, so the dial below runs on a live
    // object whose pool is closed.
    rt.block_on(tessel::replace_dialer(slot, refusing_dialer(41)));
    EXPECT_EQ(dial(before, "example.com:443").error().text, "ovra2 pool closed");
    tessel::close_dialer(*rt.block_on(slot.current()));
}

// Sends 200 initial bytes with the dial and a tail afterwards, then looks for both, and for the
// host text, in what the peer received.
TEST_F(DialTrait, Ovra2StreamCarriesInitialBytesInItsHelloAndWritesTheRest) {
    asio::io_context peer_io;
    // Port 0 lets the system choose a free one. The acceptor listens from here on, so a connect
    // succeeds even before the peer thread reaches accept.
    tcp::acceptor acceptor(peer_io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const auto peer = acceptor.local_endpoint();
    std::vector<std::uint8_t> received;
    // The peer serves one connection, reads until the stream ends and only then answers, so the
    // client must be able to read after it has shut down its writing side.
    std::thread peer_thread([&] {
        tcp::socket s = acceptor.accept();
        boost::system::error_code ec;
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
            auto n = s.read_some(asio::buffer(buf), ec);
            if (ec) break;
            received.insert(received.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        }
        asio::write(s, asio::buffer(std::string_view("pong")));
    });

    auto pool = tessel::ovra2::new_ovra2_pool(
        rt.executor(), test_config(),
        [peer](const tessel::ovra2::SharedOvra2Config&) { return connect_open(peer); });
    pool->maintenance_started = true;  // no refills racing the dial for the peer's one accept
    auto d = tessel::make_dialer(pool);
    const std::vector<std::uint8_t> initial(200, 0x5a);
    auto r = dial(d, "[2001:db8::1]:443", initial);
    tessel::close_dialer(*d);  // no refills toward the peer from here on
    ASSERT_TRUE(r) << r.error().text;
    // All 200 bytes count as consumed, so none are left for the caller to write.
    EXPECT_EQ(r->consumed, 200u);
    EXPECT_EQ(r->stream.code(), 0u);

    const std::string tail = "after-hello";
    auto& stream = r->stream;
    struct Io {
        static asio::awaitable<std::string> run(tessel::DialStream* s, std::string tail) {
            // An empty write must succeed without disturbing the stream for the real one that
            // follows.
            auto w = co_await tessel::dial_stream_write_all(*s, {});
            if (!w) co_return "empty write: " + w.error().text;
            w = co_await tessel::dial_stream_write_all(
                *s, {reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size()});
            if (!w) co_return "write: " + w.error().text;
            // The peer's read loop ends on this shutdown. Without it the peer would wait for more
            // bytes and the client for an answer.
            if (auto sd = co_await tessel::dial_stream_shutdown(*s); !sd)
                co_return "shutdown: " + sd.error().text;
            std::string got;
            std::array<std::uint8_t, 16> buf{};
            for (;;) {
                auto n = co_await tessel::dial_stream_read(*s, buf);
                if (!n) co_return "read: " + n.error().text;
                // A read of 0 bytes is the end of the stream. Reading on until then collects the
                // answer even if it arrives in pieces.
                if (*n == 0) break;
                got.append(reinterpret_cast<const char*>(buf.data()), *n);
            }
            co_return got;
        }
    };
    EXPECT_EQ(rt.block_on(Io::run(&stream, tail)), "pong");
    // The peer thread writes received without a lock, so it may be read only after this join.
    peer_thread.join();
    // The 200 initial bytes and the 11 of the tail make 211; the hello must add more. Stopping
    // here on a short result also keeps the iterator arithmetic below in range.
    ASSERT_GT(received.size(), 200 + tail.size());
    EXPECT_EQ(std::string(received.end() - static_cast<std::ptrdiff_t>(tail.size()), received.end()), tail);
    EXPECT_TRUE(std::search(received.begin(), received.end(), initial.begin(), initial.end()) !=
                received.end())
        << "the initial bytes travel inside the target hello";
    const std::string_view host = "2001:db8::1";
    EXPECT_TRUE(std::search(received.begin(), received.end(), host.begin(), host.end()) != received.end());
    // The search covers the whole stream, which works because neither the initial bytes (0x5a) nor
    // the tail contains '[' (0x5b).
    EXPECT_TRUE(std::find(received.begin(), received.end(), '[') == received.end()) << "brackets stripped";
}

}  // namespace
