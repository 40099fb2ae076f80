#include <sys/socket.h>

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "crypto/digest.hpp"
#include "runtime/runtime.hpp"
#include "tessel/dial/tests/proxy_test_support.hpp"
#include "tessel/relay/relay.hpp"

namespace tessel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using proxy_testing::Client;
using proxy_testing::LogCapture;
using proxy_testing::random_bytes;
using namespace std::chrono_literals;

crypto::Sha256Digest digest(std::string_view s) {
    return crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Two blocking peers and the two accepted sockets a relay joins: `app` plays the proxy's client,
// `far` the remote.
struct Ends {
    Client app;
    Client far;
    tcp::socket app_side;
    tcp::socket far_side;
};

// Sends `up` from the client and `down` from the remote at once, each side half-closing after
// its bytes, and gives what each side read: (at the remote, at the client).
std::pair<std::string, std::string> exchange_both_ways(Ends& e, const std::string& up, const std::string& down) {
    std::string got_up;
    std::thread far([&] {
        std::thread sender([&] {
            e.far.send(down);
            e.far.shutdown_send();
        });
        got_up = e.far.read(up.size(), 30s);
        sender.join();
    });
    std::thread sender([&] {
        e.app.send(up);
        e.app.shutdown_send();
    });
    std::string got_down = e.app.read(down.size(), 30s);
    sender.join();
    far.join();
    return {std::move(got_up), std::move(got_down)};
}

class RelayTest : public ::testing::Test {
  protected:
    Ends ends() {
        tcp::acceptor acceptor(rt.io(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        const auto port = acceptor.local_endpoint().port();
        Client app(port);
        tcp::socket a = acceptor.accept();
        Client far(port);
        tcp::socket b = acceptor.accept();
        return {std::move(app), std::move(far), std::move(a), std::move(b)};
    }

    RelayOptions options(std::optional<HttpRequestFramer> framer = std::nullopt) {
        return RelayOptions{counters, limits, std::move(framer)};
    }

    std::future<RelayEnd> direct(Ends& e, RelayOptions o) {
        return asio::co_spawn(asio::make_strand(rt.io()),
                              direct_relay(std::move(e.app_side), std::move(e.far_side), std::move(o)),
                              asio::use_future);
    }

    std::future<RelayEnd> tunnel(Ends& e, std::shared_ptr<runtime::AsyncSemaphore> pool) {
        DialStream remote(ovra2::CarrierStream(std::move(e.far_side)));
        return asio::co_spawn(
            asio::make_strand(rt.io()),
            relay_with_watchdog(std::move(e.app_side), std::move(remote), std::move(pool), options()),
            asio::use_future);
    }

    // The TUN mode's relay over a bare TCP node connection: the same socket-to-socket path.
    std::future<RelayEnd> bare_tunnel(Ends& e) {
        return asio::co_spawn(asio::make_strand(rt.io()),
                              tunnel_tcp_relay(std::move(e.app_side), std::move(e.far_side),
                                               std::make_shared<runtime::AsyncSemaphore>(kConnPermits), options()),
                              asio::use_future);
    }

    static bool ends_within(std::future<RelayEnd>& f, std::chrono::milliseconds limit) {
        return f.wait_for(limit) == std::future_status::ready;
    }

    ProxyCounters counters;
    RelayLimits limits;
    // Last, so that it stops before what its tasks use goes away.
    runtime::Runtime rt{4};
};

TEST_F(RelayTest, HalfCloseKeepsTheOtherDirection) {
    Ends e = ends();
    auto relay = direct(e, options());
    ASSERT_TRUE(e.app.send("hello"));
    e.app.shutdown_send();
    EXPECT_EQ(e.far.read(5), "hello");
    EXPECT_TRUE(e.far.closed_within(2s)) << "the client's end of stream reaches the remote";
    EXPECT_EQ(counters.conns.load(), 1u);

    ASSERT_TRUE(e.far.send("late answer"));
    EXPECT_EQ(e.app.read(11), "late answer");
    e.far.shutdown_send();
    EXPECT_TRUE(e.app.closed_within(2s));
    ASSERT_TRUE(ends_within(relay, 2s));
    EXPECT_FALSE(relay.get().client);
    EXPECT_EQ(counters.tx.load(), 5u);
    EXPECT_EQ(counters.rx.load(), 11u);
    EXPECT_EQ(counters.conns.load(), 0u);
}

TEST_F(RelayTest, ARelayOfItsOwnHoldsThePermitUntilItHasEnded) {
    // Nothing of the task that started it is left: the relay alone holds the listener's permit,
    // and gives it back only once its connection is no longer counted.
    for (const bool tunnel : {false, true}) {
        SCOPED_TRACE(tunnel ? "tunnel" : "direct");
        Ends e = ends();
        // A spawned relay runs on its client's executor, which a listener makes a strand.
        tcp::socket client(asio::make_strand(rt.io()));
        client.assign(tcp::v4(), e.app_side.release());
        auto permits = std::make_shared<runtime::AsyncSemaphore>(1);
        RelayOptions o = options();
        o.hold = {nullptr, permits, std::move(*permits->try_acquire())};
        if (tunnel)
            spawn_relay_with_watchdog(std::move(client), DialStream(ovra2::CarrierStream(std::move(e.far_side))),
                                      permits, std::move(o));
        else
            spawn_direct_relay(std::move(client), std::move(e.far_side), std::move(o));

        ASSERT_TRUE(e.app.send("ping"));
        EXPECT_EQ(e.far.read(4, 2s), "ping");
        ASSERT_TRUE(e.far.send("pong"));
        EXPECT_EQ(e.app.read(4, 2s), "pong");
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(permits->available(), 0u) << "an idle relay keeps its permit";
        EXPECT_EQ(counters.conns.load(), 1u);

        e.app.shutdown_send();
        e.far.shutdown_send();
        EXPECT_TRUE(e.app.closed_within(2s));
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (permits->available() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(permits->available(), 1u) << "an ended relay gives its permit back";
        EXPECT_EQ(counters.conns.load(), 0u) << "the permit goes back after the count";
    }
}

TEST_F(RelayTest, BytesWaitingBeforeTheRelayStartsAreCarried) {
    // A relay may wait for each side's first bytes at once; bytes already there must still be
    // seen, in either direction.
    for (const bool answered : {false, true}) {
        SCOPED_TRACE(answered ? "client answered" : "client not answered");
        counters.tx = 0;
        counters.rx = 0;
        Ends e = ends();
        ASSERT_TRUE(e.app.send("early"));
        ASSERT_TRUE(e.far.send("banner"));
        std::this_thread::sleep_for(20ms);
        RelayOptions o = options();
        o.client_answered = answered;
        auto relay = direct(e, std::move(o));
        EXPECT_EQ(e.far.read(5, 2s), "early");
        EXPECT_EQ(e.app.read(6, 2s), "banner");
        e.app.shutdown_send();
        e.far.shutdown_send();
        EXPECT_TRUE(ends_within(relay, 2s));
        EXPECT_EQ(counters.tx.load(), 5u);
        EXPECT_EQ(counters.rx.load(), 6u);
    }
}

TEST_F(RelayTest, ADirectRelayIsCutOnlyWhenIdle) {
    limits.direct_idle = 300ms;
    limits.tick = 20ms;
    Ends e = ends();
    auto relay = direct(e, options());
    // A trickle that lasts several idle limits keeps flowing.
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(e.far.send("x"));
        std::this_thread::sleep_for(100ms);
        ASSERT_FALSE(ends_within(relay, 0ms)) << "cut after " << i;
    }
    EXPECT_EQ(e.app.read(12, 1s), std::string(12, 'x'));
    const auto quiet = std::chrono::steady_clock::now();
    ASSERT_TRUE(ends_within(relay, 2s));
    EXPECT_GE(std::chrono::steady_clock::now() - quiet, 150ms);
    EXPECT_TRUE(e.app.closed_within(1s));
}

TEST_F(RelayTest, ADirectRelayKeepsAReaderThatIsSlowOrPausesWhileBytesMove) {
    limits.direct_idle = 400ms;
    limits.write = 10s;
    limits.tick = 20ms;
    const struct {
        const char* name;
        std::chrono::milliseconds pause;  // once, a quarter into the response
    } cases[] = {{"slow reader", 0ms}, {"reader that pauses past the idle limit", 1500ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ends e = ends();
        // Small buffers on the way to the client, so the relay's writes wait for its reads.
        const int small = 4096;
        ::setsockopt(e.app.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        e.app_side.set_option(asio::socket_base::send_buffer_size(small));
        auto relay = direct(e, options());
        const std::string response = random_bytes(192 << 10, 3);
        std::thread server([&] {
            e.far.send(response);
            e.far.shutdown_send();
        });
        std::string got;
        while (got.size() < response.size()) {
            const auto piece = e.app.read(std::min<std::size_t>(1536, response.size() - got.size()), 2s);
            if (piece.empty()) break;
            got += piece;
            if (c.pause > 0ms && got.size() >= response.size() / 4 && got.size() < response.size() / 4 + 1536)
                std::this_thread::sleep_for(c.pause);
            std::this_thread::sleep_for(15ms);
        }
        server.join();
        EXPECT_EQ(got.size(), response.size());
        EXPECT_TRUE(digest(got) == digest(response));
        e.app.shutdown_send();
        EXPECT_TRUE(ends_within(relay, 2s));
    }
}

TEST_F(RelayTest, AStalledWriteEndsTheRelay) {
    limits.write = 300ms;
    limits.tick = 20ms;
    Ends e = ends();
    auto relay = direct(e, options());
    // The client never reads, so the relay's write to it stalls once the buffers are full.
    std::thread flood([&] {
        const std::string chunk(1 << 20, 'f');
        for (int i = 0; i < 256 && e.far.send(chunk); ++i) {
        }
    });
    EXPECT_TRUE(ends_within(relay, 10s));
    e.far.reset();
    flood.join();
}

TEST_F(RelayTest, TunnelRelayCarriesBothDirectionsAtOnce) {
    Ends e = ends();
    auto relay = tunnel(e, std::make_shared<runtime::AsyncSemaphore>(kConnPermits));
    const std::string up = random_bytes(8 << 20, 1), down = random_bytes(8 << 20, 2);
    const auto [got_up, got_down] = exchange_both_ways(e, up, down);
    EXPECT_TRUE(digest(got_up) == digest(up));
    EXPECT_TRUE(digest(got_down) == digest(down));
    EXPECT_TRUE(ends_within(relay, 5s));
    EXPECT_EQ(counters.tx.load(), up.size());
    EXPECT_EQ(counters.rx.load(), down.size());
}

TEST_F(RelayTest, SocketToSocketRelaysCarryBothDirectionsExactly) {
    for (const bool bare : {false, true}) {
        SCOPED_TRACE(bare ? "bare tunnel" : "direct");
        counters.tx = 0;
        counters.rx = 0;
        Ends e = ends();
        auto relay = bare ? bare_tunnel(e) : direct(e, options());
        const std::string up = random_bytes(8 << 20, 3), down = random_bytes(12 << 20, 4);
        const auto [got_up, got_down] = exchange_both_ways(e, up, down);
        EXPECT_TRUE(digest(got_up) == digest(up));
        EXPECT_TRUE(digest(got_down) == digest(down));
        EXPECT_TRUE(e.app.closed_within(5s));
        EXPECT_TRUE(ends_within(relay, 5s));
        EXPECT_EQ(counters.tx.load(), up.size());
        EXPECT_EQ(counters.rx.load(), down.size());
    }
}

TEST_F(RelayTest, APeerThatGoesAwayMidTransferEndsTheRelay) {
    // Either end resets its connection while the other still pours bytes into the relay; a sink
    // that is gone must end the relay (and not the process), whichever direction it is.
    for (const bool client_goes : {true, false}) {
        SCOPED_TRACE(client_goes ? "client resets" : "remote resets");
        counters.rx = 0;
        counters.tx = 0;
        Ends e = ends();
        auto relay = direct(e, options());
        Client& sender = client_goes ? e.far : e.app;
        Client& leaver = client_goes ? e.app : e.far;
        std::thread flood([&] {
            const std::string chunk(1 << 20, 'm');
            for (int i = 0; i < 64 && sender.send(chunk); ++i) {
            }
        });
        EXPECT_EQ(leaver.read(1 << 20, 10s).size(), std::size_t{1 << 20});
        leaver.reset();
        EXPECT_TRUE(ends_within(relay, 10s));
        sender.reset();
        flood.join();
        const std::uint64_t moved = client_goes ? counters.rx.load() : counters.tx.load();
        EXPECT_GE(moved, std::uint64_t{1} << 20);
        EXPECT_LT(moved, std::uint64_t{64} << 20);
        EXPECT_EQ(counters.conns.load(), 0u);
    }
}

// A chunk whose write to the remote fails: the proxies count it as it is read, TUN mode only
// what reached the remote.
TEST_F(RelayTest, TxCountsAFailedChunkOnlyWhenCountedAtRead) {
    for (const bool after_write : {false, true}) {
        SCOPED_TRACE(after_write ? "counted once written" : "counted at read");
        counters.tx = 0;
        Ends e = ends();
        RelayOptions o = options();
        o.tx_after_write = after_write;
        auto relay = direct(e, std::move(o));
        ASSERT_TRUE(e.app.send("first"));
        EXPECT_EQ(e.far.read(5), "first");
        // The remote ends its side (the relay goes on, client to remote), then goes away.
        e.far.shutdown_send();
        EXPECT_TRUE(e.app.closed_within(2s));
        e.far.reset();
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(e.app.send("lost"));
        EXPECT_TRUE(ends_within(relay, 5s));
        EXPECT_EQ(counters.tx.load(), after_write ? 5u : 9u);
    }
}

TEST_F(RelayTest, BuffersOfACutRelayCarryTheNextOneIntact) {
    // One worker, so that the next relay takes the buffers the cut one gave back.
    runtime::Runtime one{1};
    limits.write = 200ms;
    limits.tick = 20ms;
    {
        // The remote never reads: the client's chunk is mid-write in a buffer when the relay
        // is cut.
        Ends e = ends();
        DialStream remote(ovra2::CarrierStream(std::move(e.far_side)));
        auto relay = asio::co_spawn(asio::make_strand(one.io()),
                                    relay_with_watchdog(std::move(e.app_side), std::move(remote),
                                                        std::make_shared<runtime::AsyncSemaphore>(kConnPermits),
                                                        options()),
                                    asio::use_future);
        std::thread flood([&] {
            const std::string chunk(1 << 20, 'c');
            for (int i = 0; i < 64 && e.app.send(chunk); ++i) {
            }
        });
        EXPECT_TRUE(ends_within(relay, 10s));
        e.app.reset();
        flood.join();
    }
    // The short write limit was for the cut alone: a test reader that the machine holds back for
    // 200 ms must not cut the relay that checks the buffers.
    limits.write = 10s;
    Ends e = ends();
    DialStream remote(ovra2::CarrierStream(std::move(e.far_side)));
    auto relay = asio::co_spawn(asio::make_strand(one.io()),
                                relay_with_watchdog(std::move(e.app_side), std::move(remote),
                                                    std::make_shared<runtime::AsyncSemaphore>(kConnPermits),
                                                    options()),
                                asio::use_future);
    const std::string up = random_bytes(4 << 20, 5), down = random_bytes(4 << 20, 6);
    const auto [got_up, got_down] = exchange_both_ways(e, up, down);
    EXPECT_TRUE(digest(got_up) == digest(up));
    EXPECT_TRUE(digest(got_down) == digest(down));
    EXPECT_TRUE(ends_within(relay, 5s));
}

TEST_F(RelayTest, TunnelIdleLimitFollowsThePressure) {
    LogCapture::active();
    limits.pre_first_byte = 300ms;
    limits.severe_pressure = 400ms;
    limits.established = 60s;
    limits.tick = 20ms;
    struct Case {
        std::size_t taken;  // permits held elsewhere
        std::string_view phase;
        std::string_view idle_ms;
        bool first_byte;
    };
    const Case cases[] = {
        {0, "pre_first_byte", "idleMs=300 ", false},
        {922, "severe_pressure", "idleMs=400 ", true},
    };
    for (const auto& c : cases) {
        LogCapture::clear();
        auto pool = std::make_shared<runtime::AsyncSemaphore>(kConnPermits);
        std::vector<runtime::Permit> held;
        for (std::size_t i = 0; i < c.taken; ++i)
            held.push_back(*pool->try_acquire());
        Ends e = ends();
        auto relay = tunnel(e, pool);
        if (c.first_byte) {
            ASSERT_TRUE(e.far.send("b"));
            EXPECT_EQ(e.app.read(1), "b");
        }
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(ends_within(relay, 5s)) << c.phase;
        EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << c.phase;
        if (LogCapture::active()) {
            const auto lines = LogCapture::lines_with("proxy relay idle close");
            ASSERT_EQ(lines.size(), 1u) << c.phase;
            EXPECT_NE(lines[0].find(std::string("phase=") + std::string(c.phase) + " "), std::string::npos)
                << lines[0];
            EXPECT_NE(lines[0].find(c.idle_ms), std::string::npos) << lines[0];
        }
    }
}

TEST_F(RelayTest, ClientBytesKeepAnEarlyTunnelRelayAlive) {
    limits.pre_first_byte = 300ms;
    limits.tick = 20ms;
    Ends e = ends();
    auto relay = tunnel(e, std::make_shared<runtime::AsyncSemaphore>(kConnPermits));
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(e.app.send("c"));
        std::this_thread::sleep_for(100ms);
        ASSERT_FALSE(ends_within(relay, 0ms)) << "cut after " << i;
    }
    EXPECT_EQ(e.far.read(8, 1s), std::string(8, 'c'));
    EXPECT_TRUE(ends_within(relay, 2s));
}

TEST_F(RelayTest, ARequestForAnotherTargetHandsTheClientBack) {
    const std::string mine = "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string other = "GET http://b/ HTTP/1.1\r\nHost: b\r\n\r\n";
    Ends e = ends();
    auto relay = direct(e, options(HttpRequestFramer("a:80")));
    ASSERT_TRUE(e.app.send(mine));
    EXPECT_EQ(e.far.read(mine.size()), mine);
    ASSERT_TRUE(e.far.send("response a"));
    EXPECT_EQ(e.app.read(10), "response a");

    ASSERT_TRUE(e.app.send(other));
    EXPECT_TRUE(e.far.closed_within(2s)) << "the first target gets nothing of the second request";
    ASSERT_TRUE(e.far.send("rest of a"));
    e.far.shutdown_send();
    EXPECT_EQ(e.app.read(9), "rest of a");

    ASSERT_TRUE(ends_within(relay, 2s));
    RelayEnd end = relay.get();
    ASSERT_TRUE(end.client);
    EXPECT_EQ(std::string(end.next_request.begin(), end.next_request.end()), other);
    // The client connection is still whole.
    asio::write(*end.client, asio::buffer(std::string_view("response b")));
    EXPECT_EQ(e.app.read(10), "response b");
}

TEST_F(RelayTest, AFirstTargetThatNeverClosesEndsTheConnection) {
    limits.switch_idle = 300ms;
    limits.tick = 20ms;
    Ends e = ends();
    auto relay = direct(e, options(HttpRequestFramer("a:80")));
    ASSERT_TRUE(e.app.send("GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: b\r\n\r\n"));
    ASSERT_TRUE(e.far.send("answer a"));
    EXPECT_EQ(e.app.read(8), "answer a");
    // The remote keeps its side open: after the quiet time the client is closed, not handed on.
    ASSERT_TRUE(ends_within(relay, 3s));
    EXPECT_FALSE(relay.get().client);
    EXPECT_TRUE(e.app.closed_within(1s));
}

}  // namespace
}  // namespace tessel
