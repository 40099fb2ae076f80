/*
 * Exercises the callable that service_tun_dial builds from an egress slot, a bypass table and a
 * clock. The fixture replaces time with a settable offset and records each refresh the table asks
 * for, so tests can count refreshes, move time without sleeping and swap the egress under the same
 * callable. Dials run to completion on a runtime, and results are read from the returned error,
 * the consumed byte count, the pool counters or captured log lines. The last test stands apart
 * from the fixture and dials through a real node process in a network namespace.
 */
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "../../../morph/tests/helpers.hpp"
#include "crypto/x25519.hpp"
#include "morph/dialer.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/process.hpp"
#include "tessel/dial/tests/proxy_test_support.hpp"
#include "tessel/tun/service_dial.hpp"

namespace tessel::tun {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proxy_testing::LogCapture;

// Tests vary the generation and server address to tell one egress from the next in the refresh
// records and log lines.
SharedTunEgress egress_of(SharedDialer dialer, std::uint64_t generation, std::string server_ip) {
    auto e = std::make_shared<TunEgress>();
    e->dialer = std::move(dialer);
    e->generation = generation;
    e->server_ip = std::move(server_ip);
    return e;
}

// The result of one call through `fn`; the stream, when there is one, is dropped.
struct Called {
    std::optional<IoError> error;
    std::size_t consumed = 0;
};
// Takes the callable by value, so a spawned task keeps its own copy in the coroutine frame and
// does not depend on the caller's.
asio::awaitable<Called> call(TunDialFn fn, net::Target target, Bytes initial) {
    auto dialing = fn(std::move(target), std::move(initial));
    auto dialed = co_await std::move(dialing);
    if (!dialed) co_return Called{dialed.error(), 0};
    co_return Called{std::nullopt, dialed->consumed};
}

// EXPECT rather than ASSERT, because ASSERT needs a function returning void. The fallback target
// lets the test run on after the failure is recorded.
net::Target target_of(std::string_view text) {
    auto target = net::Target::parse(text);
    EXPECT_TRUE(target) << text;
    return target.value_or(net::Target::named("unreadable.example", 1));
}

// A loopback port that nothing listens on.
std::uint16_t closed_port() {
    // Port 0 makes the system pick a free port. The acceptor is destroyed on return, which leaves
    // that port without a listener.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

class ServiceDial : public ::testing::Test {
  protected:
    void SetUp() override {
        // Line counts cover the whole capture, so lines left by an earlier test would break the
        // exact counts below.
        if (LogCapture::active()) LogCapture::clear();
    }
    Called dial(net::Target target, Bytes initial = Bytes(1, 0x16)) {
        return rt.block_on(call(fn, std::move(target), std::move(initial)));
    }
    Called dial(std::string_view target) { return dial(target_of(target)); }
    static std::size_t lines(std::string_view needle) { return LogCapture::lines_with(needle).size(); }

    runtime::Runtime rt{2};
    // Offset from `base` that the clock lambda reads on every call; storing a new value is how a
    // test moves time.
    std::atomic<std::int64_t> clock_ms{0};
    const std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
    BypassRefreshClock clock{[this] { return base + std::chrono::milliseconds(clock_ms.load()); }};
    std::mutex mu;
    std::vector<std::vector<std::string>> refreshed;
    // The callback uses `mu` and `refreshed`, which are declared first so that they are destroyed
    // after the table.
    engine::tun::DynamicBypassTable bypass{{[this](const std::vector<std::string>& addresses) {
                                                std::lock_guard lock(mu);
                                                refreshed.push_back(addresses);
                                            },
                                            {}}};
    // Generation 1 is in place from the start, so a later install has to carry a higher number to
    // count as newer.
    SharedTunEgressSlot slot = std::make_shared<TunEgressSlot>(
        egress_of(proxy_testing::refusing_dialer(rt.executor()), 1, "203.0.113.20"));
    TunDialFn fn = service_tun_dial(slot, bypass, clock);
};

TEST_F(ServiceDial, RefreshesTheServerRouteOncePerIntervalAndEgress) {
    const auto refreshes = [&] {
        std::lock_guard lock(mu);
        return refreshed.size();
    };
    dial("example.com:443");
    EXPECT_EQ(refreshes(), 0u) << "the clock starts where a new egress stands";

    clock_ms = 5000;
    // Both tasks are spawned before either is joined, so the two calls can compete for the same
    // due refresh.
    auto a = runtime::spawn_task(rt.executor(), call(fn, target_of("a.example:443"), Bytes(1, 1)));
    auto b = runtime::spawn_task(rt.executor(), call(fn, target_of("b.example:443"), Bytes(1, 1)));
    rt.block_on(a.join());
    rt.block_on(b.join());
    EXPECT_EQ(refreshes(), 1u) << "two calls due at once refresh once";
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(refreshed[0], std::vector<std::string>{"203.0.113.20"});
    }
    if (LogCapture::active()) {
        EXPECT_EQ(lines("[TunEgress] bypass_refresh generation=1 server_ip=203.0.113.20"), 1u);
    }

    // The last refresh was at 5000: 9999 is 4999 ms later and not yet due, 10000 is exactly 5000
    // ms later and due.
    clock_ms = 9999;
    dial("example.com:443");
    EXPECT_EQ(refreshes(), 1u);
    clock_ms = 10000;
    dial("example.com:443");
    EXPECT_EQ(refreshes(), 2u);

    // A new generation has never refreshed: its first call does.
    std::uint64_t current = 0;
    // The clock stays at 10000, the moment generation 1 last refreshed, so a third refresh can
    // only come from the change of egress, not from elapsed time.
    ASSERT_TRUE(rt.block_on(slot->install_if_newer(
        egress_of(proxy_testing::refusing_dialer(rt.executor()), 2, "203.0.113.21"), current)));
    dial("example.com:443");
    EXPECT_EQ(refreshes(), 3u);
    if (LogCapture::active()) {
        EXPECT_EQ(lines("[TunEgress] bypass_refresh generation=2 server_ip=203.0.113.21"), 1u);
    }
}

TEST_F(ServiceDial, LinesCarryTheGenerationThatServedTheDial) {
    // Everything this test proves is in the log, so without the capture it is skipped whole
    // instead of guarding single checks.
    if (!LogCapture::active()) GTEST_SKIP() << "another log subscriber was installed first";
    const auto anytls_to_nowhere = [&](std::uint64_t generation) {
        anytls::AnyTLSConfig params;
        params.server = "127.0.0.1";
        params.sni = "node.test";
        params.password = "pw";
        params.server_ip = "127.0.0.1";
        // Nothing listens on this port, so the dial fails and leaves an `err` line to inspect.
        params.server_port = closed_port();
        params.pool_size = 1;
        auto pool = anytls::build_anytls_config(params);
        EXPECT_TRUE(pool);
        return egress_of(make_dialer(Dialer::Variant(std::move(*pool))), generation, "127.0.0.1");
    };
    std::uint64_t current = 0;
    ASSERT_TRUE(rt.block_on(slot->install_if_newer(anytls_to_nowhere(3), current)));
    EXPECT_TRUE(dial("first.example:443").error);
    // `fn` is not rebuilt between the installs: the second dial must pick up generation 4 from the
    // slot by itself.
    ASSERT_TRUE(rt.block_on(slot->install_if_newer(anytls_to_nowhere(4), current)));
    EXPECT_TRUE(dial("second.example:443").error);

    // The search text stops at `elapsedMs=` because the value after it differs from run to run.
    EXPECT_EQ(lines("[TunDialFn] err generation=3 kind=anytls-fresh target=first.example:443 elapsedMs="),
              1u);
    EXPECT_EQ(lines("[TunDialFn] err generation=4 kind=anytls-fresh target=second.example:443 elapsedMs="),
              1u);
    EXPECT_EQ(lines("generation=3 kind=anytls-fresh target=second.example"), 0u);
}

TEST_F(ServiceDial, Ovra2TargetWithoutPortFailsBeforeAnyDial) {
    // The target is built directly with port 0 instead of going through target_of, so the check
    // under test is the one in the dial.
    const auto called = dial(net::Target::named("no-port.example", 0));
    ASSERT_TRUE(called.error);
    EXPECT_EQ(called.error->kind, ErrorKind::InvalidInput);
    EXPECT_EQ(called.error->text, "bad target port");
    // Relies on the fixture's first egress still being current and holding this pool type;
    // std::get throws for any other.
    const auto pool = std::get<ovra2::SharedOvra2Pool>(rt.block_on(slot->current())->dialer->variant());
    // A sum of zero shows the pool was never asked for a session, neither a ready one nor a new
    // one.
    EXPECT_EQ(pool->misses.load() + pool->hits.load(), 0u);
    if (LogCapture::active()) {
        EXPECT_EQ(lines("[TunDialFn]"), 0u);
    }
}

// A Morph dial that succeeds, against the test node inside a namespace of the test's own.
TEST(ServiceDialMorph, InitialBytesAreSentOnlyWhenTheFirstFlightTakesThem) {
    if (!testing_support::NetNs::available()) GTEST_SKIP() << "needs root and network namespaces";
    morph::ensure_crypto_provider();
    morph::testing::TrustedCa ca;
    auto ns = testing_support::NetNs::create("svcdial");
    auto rt = morph::testing::runtime_inside(ns, 2);
    const auto keys = crypto::x25519_generate_keypair();

    // The target only has to accept: the kernel completes the handshake for the backlog.
    std::optional<asio::ip::tcp::acceptor> target;
    std::promise<void> opened;
    // On Linux a socket belongs to the network namespace of the thread that opens it, so the
    // acceptor is opened by a handler on the runtime, not by the test thread.
    asio::post(rt->io(), [&] {
        target.emplace(rt->io(), asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        opened.set_value();
    });
    // Waits for the handler; before that `target` is empty and has no endpoint to read.
    opened.get_future().get();
    const net::Target dialled = net::Target::of(target->local_endpoint());

    // The static key and auth id given here must match `static_pub` and `auth_id` in the dialer
    // settings below.
    auto node = ns.spawn({std::string(BRENLOW_BIN_DIR) + "/morph_node", "--cert", ca.leaf.cert.string(),
                          "--key", ca.leaf.key.string(), "--static-key", crypto::to_hex(keys.private_key),
                          "--auth-id", "77", "--threads", "1"});
    // Waiting for this line ensures the node is listening before the dial, and the line also tells
    // which port it got.
    const auto line = node.read_line_starting("morph_node listening on ", 10s);
    ASSERT_TRUE(line) << node.err();
    morph::MorphDialerSettings s;
    s.server = "127.0.0.1";
    s.connect_host = "127.0.0.1";
    s.sni = "morph.test";
    s.static_pub = keys.public_key;
    s.auth_id = 77;
    s.server_port = static_cast<std::uint16_t>(std::stoul(line->substr(line->rfind(':') + 1)));
    auto morph = morph::build_morph_dialer(std::move(s), rt->executor());

    BypassRefreshClock clock;
    engine::tun::DynamicBypassTable bypass;
    const TunDialFn fn = service_tun_dial(
        std::make_shared<TunEgressSlot>(egress_of(make_dialer(Dialer::Variant(morph)), 5, "127.0.0.1")),
        bypass, clock);
    // Pins the limit from both sides: 1500 bytes are consumed whole, while 1501 are not consumed
    // at all, rather than cut to 1500.
    const std::pair<std::size_t, bool> cases[] = {{1, true}, {1500, true}, {1501, false}};
    for (const auto& [size, sent] : cases) {
        const auto called = rt->block_on(call(fn, dialled, Bytes(size, 0x42)));
        // Checked first because a failed call also reports 0 consumed, which would pass for the
        // 1501 case.
        ASSERT_FALSE(called.error) << size << ": " << called.error->text;
        EXPECT_EQ(called.consumed, sent ? size : 0) << size;
    }
    morph::morph_cancel(*morph);
    std::promise<void> closed;
    // The acceptor is closed on the runtime that opened it, and the wait below keeps the captured
    // locals alive until the handler has run.
    asio::post(rt->io(), [&] {
        target->close();
        closed.set_value();
    });
    closed.get_future().get();
}

}  // namespace
}  // namespace tessel::tun
