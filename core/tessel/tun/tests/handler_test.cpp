/*
 * Runs the tunnel's TCP connection handler against real loopback sockets. A test calls start(),
 * which accepts one connection for tun_tcp_conn_task, then gets a NAT port from flow_to() and
 * binds a client to it, since the handler finds the flow by the client's source port. Following
 * the router's rules the handler connects by itself, calls the recording dial function or closes,
 * and Server plays the far end. Counters, NAT table and semaphores live in the fixture and are
 * settled once handler_ends() returns true. The last test runs the NAT sweeper alone, with a clock
 * moved by hand.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "tessel/dial/tests/proxy_test_support.hpp"
#include "tessel/tun/system_tcp.hpp"

namespace tessel::tun {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using engine::tun::FlowKey;
using engine::tun::NatTableLock;
using proxy_testing::Client;
using proxy_testing::LogCapture;

engine::Ipv4 v4(const char* text) { return asio::ip::make_address_v4(text); }

// A blocking peer on loopback: the far end a connection reaches. `serve` runs on its own thread
// for every accepted connection.
class Server {
  public:
    explicit Server(std::function<void(Client&)> serve) : serve_(std::move(serve)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(fd_, 16);
        // Port 0 let the kernel choose a free port, which is read back here before a test can ask
        // for port().
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                // accept4 fails once the destructor has shut the listening socket down, which is
                // how this thread ends.
                if (fd < 0) return;
                accepted_.fetch_add(1);
                workers_.emplace_back([this, fd] {
                    Client c = Client::adopt(fd);
                    serve_(c);
                });
            }
        });
    }
    ~Server() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // The accept thread is the one that adds to workers_, so it must be gone before the loop
        // below walks the deque. Joining the workers then waits for serve_ to return, so a serve
        // function has to end by itself.
        thread_.join();
        for (auto& w : workers_)
            w.join();
    }
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

  private:
    std::function<void(Client&)> serve_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread thread_;
    std::deque<std::thread> workers_;
};

// Echoes every chunk until the client's end of stream, then answers "bye" and ends its side too.
void echo_then_bye(Client& c) {
    char buf[65536];
    for (;;) {
        pollfd p{c.fd(), POLLIN, 0};
        // Without the 10 s limit a peer that stays open and silent would hold this worker, and
        // with it the join in ~Server, for good.
        if (::poll(&p, 1, 10000) <= 0) return;
        const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
        if (n < 0) return;
        // Only an orderly end leads to the answer below; errors and timeouts return, so a client
        // that reads "bye" knows its half-close came through.
        if (n == 0) break;
        if (!c.send(std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
    c.send("bye");
}

// A client of the SystemTCP listener, bound to `from` with the NAT port as its source port.
int connect_from(const char* from, std::uint16_t source_port, std::uint16_t listener) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The same flow in the same NAT table has the same source port, so a later round may bind a
    // port that a closed connection still holds in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(source_port);
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) ADD_FAILURE() << "bind " << from;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listener);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ADD_FAILURE() << "connect";
    return fd;
}

// How the client's connection ended: reset, orderly end, or still open after the limit.
enum class End { Reset, Eof, Open };
// Waits for the first event and reads one byte to tell the endings apart: 0 is an orderly end,
// ECONNRESET a reset. A byte of data, another error or a poll that times out counts as Open.
End wait_end(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return End::Open;
    char b;
    const ssize_t n = ::recv(fd, &b, 1, 0);
    if (n == 0) return End::Eof;
    if (n < 0 && errno == ECONNRESET) return End::Reset;
    return End::Open;
}

struct DialCall {
    std::string target;
    Bytes initial;
};

class TunTcp : public ::testing::Test {
  protected:
    void SetUp() override {
        LogCapture::active();
        LogCapture::clear();
        ifindex.store(1);  // loopback
        // Loopback goes direct, so a local Server can be reached without a dial. The 192.0.2.x
        // addresses are reserved for documentation; a proxy flow to one ends at whatever the dial
        // function connects to.
        routers = proxy_testing::router_with({
            {"ip_cidr", "127.0.0.1/32", "direct", {}, {}},
            {"ip_cidr", "192.0.2.10/32", "proxy", {}, {}},
            {"ip_cidr", "192.0.2.20/32", "reject", {}, {}},
            {"domain_suffix", "named.example", "proxy", {}, {}},
        });
        limits.relay.tick = 20ms;
        limits.dial = 2s;
    }

    SharedSystemTcp system_tcp() {
        auto st = std::make_shared<SystemTcp>(SystemTcp{
            nat, v4("127.0.0.1"), v4("127.0.0.2"), 0,
            TunTcpEnv{*routers, route_counters, sniff_failures, sniff_counters, fakeips, dns_cache, counters, stats,
                      ifindex, limits}});
        return st;
    }

    // Listens on 127.0.0.1 and runs the handler task for the one connection it accepts.
    std::uint16_t start(TunDialFn dial_fn) {
        acceptor.open(tcp::v4());
        acceptor.bind(tcp::endpoint(v4("127.0.0.1"), 0));
        acceptor.listen();
        auto st = system_tcp();
        conn_sem = std::make_shared<runtime::AsyncSemaphore>(4);
        done = runtime::spawn_task(rt.executor(), [this, st, dial_fn]() -> asio::awaitable<void> {
            runtime::Permit permit = *conn_sem->try_acquire();
            tcp::socket client = co_await acceptor.async_accept(asio::use_awaitable);
            co_await tun_tcp_conn_task(std::move(client), conn_sem, std::move(permit), dial_fn, st, proxy_sem, dial_sem);
        });
        return acceptor.local_endpoint().port();
    }

    // A NAT entry for a flow to `dst`:`port`; its port is the client's source port.
    std::uint16_t flow_to(const char* dst, std::uint16_t port) {
        // The handler uses the same table on the runtime's threads, so the mutex is held around
        // the access. The flow's source is fixed, so destination and port alone tell two flows
        // apart.
        NatTableLock lock(nat->mutex());
        return nat->lookup_or_insert(FlowKey{v4("10.0.0.2"), 50000, v4(dst), port}, true);
    }

    // Loops call this before start(), which opens the acceptor again and would throw if an earlier
    // round had left it open. In the first round nothing is open and the close has no effect.
    void next_case() {
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }

    // Tests wait for this before they compare final counters, permits and attachments, which the
    // handler still changes while it runs.
    bool handler_ends(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done.is_finished() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return done.is_finished();
    }

    // 0 stands for an entry without a connection and also for no entry at all.
    std::uint32_t attached(std::uint16_t port) {
        NatTableLock lock(nat->mutex());
        auto* e = nat->find_by_port(port);
        return e ? e->attached : 0;
    }

    // A dial function that records its calls and answers with `answer` for each.
    TunDialFn recording(std::function<asio::awaitable<Result<TunDialed>>(int call, Bytes initial)> answer) {
        return [this, answer](net::Target target, Bytes initial) -> asio::awaitable<Result<TunDialed>> {
            int call = 0;
            {
                std::lock_guard lock(calls_mu);
                calls.push_back({target.text(), initial});
                // The number counts from 1, as it is taken after the push. The lock's scope closes
                // before the co_await, so the mutex is not held while the coroutine is suspended.
                call = static_cast<int>(calls.size());
            }
            co_return co_await answer(call, std::move(initial));
        };
    }
    // Locks because a dial may be recorded on a runtime thread at the same time; tests index calls
    // directly only after handler_ends().
    std::size_t dial_calls() {
        std::lock_guard lock(calls_mu);
        return calls.size();
    }

    // A TCP stream to the local server, as a node that hands over a bare connection.
    static asio::awaitable<Result<TunDialed>> connect_to(std::uint16_t port, std::size_t consumed = 0,
                                                         Bytes send_first = {}) {
        tcp::socket s(co_await asio::this_coro::executor);
        // With use_awaitable a refused connection throws, so a Result that comes back from here
        // holds a stream.
        co_await s.async_connect(tcp::endpoint(v4("127.0.0.1"), port), asio::use_awaitable);
        if (!send_first.empty()) co_await asio::async_write(s, asio::buffer(send_first), asio::use_awaitable);
        co_return TunDialed{TunStream(std::move(s)), consumed};
    }

    std::shared_ptr<engine::tun::NatTable> nat = std::make_shared<engine::tun::NatTable>();
    std::unique_ptr<engine::RouterSlot> routers;
    engine::RouteCounters route_counters;
    engine::SniffFailureCache sniff_failures;
    engine::SniffCounters sniff_counters;
    engine::FakeIpPool fakeips;
    engine::DnsAnswerCache dns_cache;
    ProxyCounters counters;
    StatsCounters stats;
    ovra::InterfaceIndex ifindex;
    TunTcpLimits limits;
    // Both semaphores start full; a test that finds available() back at the full count knows the
    // handler returned its permits.
    SharedSemaphore proxy_sem = std::make_shared<runtime::AsyncSemaphore>(kProxyPermits);
    SharedSemaphore dial_sem = std::make_shared<runtime::AsyncSemaphore>(kDialPermits);
    std::shared_ptr<runtime::AsyncSemaphore> conn_sem;
    std::mutex calls_mu;
    std::vector<DialCall> calls;
    // Members are destroyed in reverse order: the state above outlives the runtime whose threads
    // use it, while the acceptor below goes first because it depends on the runtime.
    runtime::Runtime rt{2};
    tcp::acceptor acceptor{rt.io()};
    // After the runtime: its strand goes before the runtime does.
    runtime::Task<void> done;
};

TEST_F(TunTcp, ConnectionsThatLeadNowhereCloseWithoutADial) {
    struct Case {
        std::string_view name;
        const char* from;
        const char* dst;  // nullptr: no NAT entry
        End end;
    };
    // An unknown source port and a reject rule give an orderly end; a wrong peer address and a
    // fake address that no name was allocated to give a reset.
    const Case cases[] = {
        {"nat miss", "127.0.0.2", nullptr, End::Eof},
        {"not the NAT peer", "127.0.0.3", "192.0.2.10", End::Reset},
        {"fake address without a name", "127.0.0.2", "198.18.3.4", End::Reset},
        {"reject", "127.0.0.2", "192.0.2.20", End::Eof},
    };
    for (const Case& c : cases) {
        next_case();
        // A fresh table leaves the first NAT port unused in the case without an entry.
        nat = std::make_shared<engine::tun::NatTable>();
        const auto listener = start(recording([](int, Bytes) { return connect_to(9); }));
        const std::uint16_t port = c.dst ? flow_to(c.dst, 80) : engine::tun::kFirstNatPort;
        const int fd = connect_from(c.from, port, listener);
        EXPECT_EQ(wait_end(fd, 5s), c.end) << c.name;
        ::close(fd);
        EXPECT_TRUE(handler_ends(5s)) << c.name;
        EXPECT_EQ(dial_calls(), 0u) << c.name;
        if (c.dst) {
            EXPECT_EQ(attached(port), 0u) << c.name;
        }
        acceptor.close();
    }
    EXPECT_EQ(route_counters.route_reject.load(), 1u);
}

TEST_F(TunTcp, DirectRelaysBothWaysAndCarriesAHalfClose) {
    Server echo(echo_then_bye);
    const auto listener = start(recording([](int, Bytes) { return connect_to(9); }));
    const auto port = flow_to("127.0.0.1", echo.port());
    Client app = Client::adopt(connect_from("127.0.0.2", port, listener));
    ASSERT_TRUE(app.send("ping"));
    EXPECT_EQ(app.read(4), "ping");
    EXPECT_EQ(attached(port), 1u);
    app.shutdown_send();
    EXPECT_EQ(app.read_to_end(), "bye");
    EXPECT_TRUE(app.saw_eof());
    ASSERT_TRUE(handler_ends(5s));
    EXPECT_EQ(dial_calls(), 0u);
    EXPECT_EQ(attached(port), 0u);
    EXPECT_EQ(counters.route_direct.load(), 1u);
    EXPECT_EQ(counters.tcp_fwd.load(), 1u);
    EXPECT_EQ(counters.tx.load(), 4u);
    // "ping" went out with 4 bytes; "ping" and "bye" came back, 4 + 3 = 7.
    EXPECT_EQ(counters.rx.load(), 7u);
    EXPECT_EQ(counters.conns.load(), 0u);
}

TEST_F(TunTcp, DirectWithoutAnInterfaceIsAbortedAtOnce) {
    // Index 0 stands for no interface. The handler must then give up before it connects, so the
    // server below counts no connection.
    ifindex.store(0);
    Server echo(echo_then_bye);
    const auto listener = start(recording([](int, Bytes) { return connect_to(9); }));
    Client app = Client::adopt(connect_from("127.0.0.2", flow_to("127.0.0.1", echo.port()), listener));
    EXPECT_TRUE(app.closed_within(5s));
    ASSERT_TRUE(handler_ends(5s));
    EXPECT_EQ(stats.tcp_aborted.load(), 1u);
    EXPECT_EQ(echo.accepted(), 0);
    if (LogCapture::active()) {
        EXPECT_EQ(LogCapture::lines_with("direct_err_close").size(), 1u);
    }
}

TEST_F(TunTcp, DirectKeepsAOneWayDownloadAliveAndEndsWhenBothWaysAreIdle) {
    limits.direct_idle = 300ms;
    // 20 bytes sent 50 ms apart take about 1 s, over three times the idle limit, while each gap
    // stays well under it.
    Server feeder([](Client& c) {
        // Longer than the idle limit, and the client sends nothing all along.
        for (int i = 0; i < 20; ++i) {
            if (!c.send("x")) return;
            std::this_thread::sleep_for(50ms);
        }
        // Keeps the server's side open past the client's 5 s wait, so the end has to come from the
        // idle limit.
        c.read_to_end(10s);
    });
    const auto listener = start(recording([](int, Bytes) { return connect_to(9); }));
    Client app = Client::adopt(connect_from("127.0.0.2", flow_to("127.0.0.1", feeder.port()), listener));
    EXPECT_EQ(app.read(20, 10s), std::string(20, 'x'));
    EXPECT_FALSE(done.is_finished());
    const auto quiet = std::chrono::steady_clock::now();
    EXPECT_TRUE(app.closed_within(5s));
    // The measurement starts a little after the relay passed on the last byte, hence 250 ms and
    // not the full 300.
    EXPECT_GE(std::chrono::steady_clock::now() - quiet, 250ms);
    EXPECT_TRUE(handler_ends(5s));
}

TEST_F(TunTcp, ProxyRelaysADialledStreamAndItsHalfClose) {
    Server echo(echo_then_bye);
    const auto listener = start(recording([&](int, Bytes) { return connect_to(echo.port()); }));
    const auto port = flow_to("192.0.2.10", 22);
    Client app = Client::adopt(connect_from("127.0.0.2", port, listener));
    ASSERT_TRUE(app.send("hello"));
    EXPECT_EQ(app.read(5), "hello");
    EXPECT_EQ(attached(port), 1u);
    app.shutdown_send();
    EXPECT_EQ(app.read_to_end(), "bye");
    ASSERT_TRUE(handler_ends(5s));
    ASSERT_EQ(dial_calls(), 1u);
    EXPECT_EQ(calls[0].target, "192.0.2.10:22");
    EXPECT_TRUE(calls[0].initial.empty());
    EXPECT_EQ(attached(port), 0u);
    EXPECT_EQ(counters.route_proxy.load(), 1u);
    EXPECT_EQ(counters.conns.load(), 0u);
    EXPECT_EQ(proxy_sem->available(), kProxyPermits);
    EXPECT_EQ(dial_sem->available(), kDialPermits);
    // Sniffing needs a GeoIP set, which this router lacks.
    EXPECT_EQ(counters.sniff_skip_geoip.load(), 1u);
}

TEST_F(TunTcp, AFakeAddressIsDialledByItsName) {
    Server echo(echo_then_bye);
    const auto listener = start(recording([&](int, Bytes) { return connect_to(echo.port()); }));
    // The flow goes to the fake address, and the handler has to turn it back into the name, both
    // for the domain rule and for the dial.
    const auto fake = engine::fakeip_allocate(fakeips, "www.named.example");
    const auto port = flow_to(fake.to_string().c_str(), 443);
    Client app = Client::adopt(connect_from("127.0.0.2", port, listener));
    ASSERT_TRUE(app.send("hi"));
    EXPECT_EQ(app.read(2), "hi");
    app.shutdown_send();
    app.read_to_end();
    ASSERT_TRUE(handler_ends(5s));
    ASSERT_EQ(dial_calls(), 1u);
    EXPECT_EQ(calls[0].target, "www.named.example:443");
    EXPECT_EQ(stats.sniff_skip_fakeip.load(), 1u);
}

TEST_F(TunTcp, SniffedBytesReachTheRemoteExactlyOnce) {
    // Adds a GeoIP set, so the handler sniffs the request and dials the name in its Host header
    // instead of the address.
    routers = proxy_testing::router_with({{"ip_cidr", "192.0.2.10/32", "proxy", {}, {}}},
                                         std::make_shared<proxy_testing::EmptyGeoIp>());
    const std::string request = "GET / HTTP/1.1\r\nHost: site.example\r\n\r\n";
    for (const bool sent_by_dial : {false, true}) {
        next_case();
        calls.clear();
        counters.tx = 0;
        Server echo(echo_then_bye);
        const auto listener = start(recording([&](int, Bytes initial) {
            // A dial that carries the initial bytes delivers them itself.
            const std::size_t consumed = sent_by_dial ? initial.size() : 0;
            // In the first round the dial reports 0 bytes consumed and the handler has to write
            // the request itself; in the second the dial writes all of it and the handler must not
            // send it again.
            return connect_to(echo.port(), consumed, sent_by_dial ? std::move(initial) : Bytes{});
        }));
        Client app = Client::adopt(connect_from("127.0.0.2", flow_to("192.0.2.10", 80), listener));
        ASSERT_TRUE(app.send(request));
        EXPECT_EQ(app.read(request.size()), request) << sent_by_dial;
        app.shutdown_send();
        // The echo returns whatever it got, so a request sent twice would show up here ahead of
        // "bye".
        EXPECT_EQ(app.read_to_end(), "bye") << sent_by_dial;
        ASSERT_TRUE(handler_ends(5s));
        ASSERT_EQ(dial_calls(), 1u);
        EXPECT_EQ(calls[0].target, "site.example:80");
        EXPECT_EQ(std::string(calls[0].initial.begin(), calls[0].initial.end()), request);
        // 38 bytes in both rounds, whether the dial or the handler wrote them.
        EXPECT_EQ(counters.tx.load(), request.size()) << sent_by_dial;
        acceptor.close();
    }
}

TEST_F(TunTcp, DialIsRetriedOnceOnlyAfterAClosedPool) {
    const IoError closed(ErrorKind::BrokenPipe, "ovra2 pool closed", ErrorCause::PoolClosed);
    struct Case {
        std::string_view name;
        std::vector<std::optional<IoError>> answers;  // none: connect
        std::size_t calls;
        bool relayed;
        std::uint64_t pool_closed, dial_err;
        std::string_view last_err;
    };
    // A closed pool adds to pool_closed and leaves dial_err and last_err alone, so two of them
    // give 2, 0 and an empty text. Another error adds to dial_err and ends the attempts: closed
    // then refused gives 1 and 1 after 2 calls.
    const Case cases[] = {
        {"closed then ok", {closed, std::nullopt}, 2, true, 1, 0, ""},
        {"closed twice", {closed, closed}, 2, false, 2, 0, ""},
        {"closed then refused", {closed, IoError(ErrorKind::ConnectionRefused, "refused")}, 2, false, 1, 1,
         "refused"},
        {"closed text without the cause", {IoError(ErrorKind::BrokenPipe, "ovra2 pool closed")}, 1, false, 0, 1,
         "ovra2 pool closed"},
    };
    for (const Case& c : cases) {
        next_case();
        calls.clear();
        counters.reset();
        Server echo(echo_then_bye);
        const auto listener = start(recording([&](int call, Bytes) -> asio::awaitable<Result<TunDialed>> {
            // Calls count from 1, the answers from 0. at() throws if the handler dials more often
            // than the case has answers.
            const auto& answer = c.answers.at(static_cast<std::size_t>(call - 1));
            if (answer) co_return fail(*answer);
            co_return co_await connect_to(echo.port());
        }));
        Client app = Client::adopt(connect_from("127.0.0.2", flow_to("192.0.2.10", 22), listener));
        if (c.relayed) {
            ASSERT_TRUE(app.send("x"));
            EXPECT_EQ(app.read(1), "x") << c.name;
            app.shutdown_send();
        }
        app.read_to_end();
        ASSERT_TRUE(handler_ends(5s)) << c.name;
        EXPECT_EQ(dial_calls(), c.calls) << c.name;
        EXPECT_EQ(counters.route_proxy.load(), c.relayed ? 1u : 0u) << c.name;
        EXPECT_EQ(counters.pool_closed.load(), c.pool_closed) << c.name;
        EXPECT_EQ(counters.dial_err.load(), c.dial_err) << c.name;
        EXPECT_EQ(counters.last_err(), c.last_err) << c.name;
        EXPECT_EQ(dial_sem->available(), kDialPermits) << c.name;
        acceptor.close();
    }
}

TEST_F(TunTcp, ADialPastItsLimitIsAbandonedWithoutRetry) {
    limits.dial = 100ms;
    const auto listener = start(recording([](int, Bytes) -> asio::awaitable<Result<TunDialed>> {
        co_await runtime::sleep_for(1h);
        co_return fail(ErrorKind::Other, "never");
    }));
    Client app = Client::adopt(connect_from("127.0.0.2", flow_to("192.0.2.10", 22), listener));
    EXPECT_TRUE(app.closed_within(5s));
    ASSERT_TRUE(handler_ends(5s));
    EXPECT_EQ(dial_calls(), 1u);
    EXPECT_EQ(counters.last_err(), "dial timeout");
    EXPECT_EQ(proxy_sem->available(), kProxyPermits);
}

TEST_F(TunTcp, AProxyRelayWithoutAFirstByteEndsAtItsLimit) {
    limits.relay.pre_first_byte = 300ms;
    Server silent([](Client& c) { c.read_to_end(10s); });
    const auto listener = start(recording([&](int, Bytes) -> asio::awaitable<Result<TunDialed>> {
        // An ovra2 stream on its native carrier is relayed by its socket, as a bare one.
        auto bare = co_await connect_to(silent.port());
        auto& socket = std::get<tcp::socket>(bare->stream);
        co_return TunDialed{TunStream(DialStream(ovra2::CarrierStream(std::move(socket)))), true};
    }));
    const auto port = flow_to("192.0.2.10", 22);
    Client app = Client::adopt(connect_from("127.0.0.2", port, listener));
    const auto start_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(app.closed_within(5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start_at, 250ms);
    ASSERT_TRUE(handler_ends(5s));
    if (LogCapture::active()) {
        const auto lines = LogCapture::lines_with("[Relay] 192.0.2.10:22 ended: idle id=");
        ASSERT_EQ(lines.size(), 1u);
        // The 300 ms limit reads as 0 in whole seconds.
        EXPECT_NE(lines[0].find("phase=pre_first_byte idleSecs=0 "), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("freeRatio=1.00"), std::string::npos) << lines[0];
    }
}

TEST_F(TunTcp, TheNatEntryOutlivesTheIdleSweepWhileItsConnectionLives) {
    // Time moves by hand here. The counter is shared through a pointer because the table's clock
    // function keeps using it, also on the handler's threads.
    auto now = std::make_shared<std::atomic<engine::tun::Clock::rep>>(0);
    nat = std::make_shared<engine::tun::NatTable>([now] {
        return engine::tun::Clock::time_point(engine::tun::Clock::duration(now->load()));
    });
    const auto advance = [&](std::chrono::seconds by) {
        now->fetch_add(std::chrono::duration_cast<engine::tun::Clock::duration>(by).count());
    };
    Server echo(echo_then_bye);
    const auto listener = start(recording([&](int, Bytes) { return connect_to(echo.port()); }));
    const auto port = flow_to("192.0.2.10", 22);
    Client app = Client::adopt(connect_from("127.0.0.2", port, listener));
    ASSERT_TRUE(app.send("a"));
    ASSERT_EQ(app.read(1), "a");
    // The end of this test shows that 121 s are enough to sweep a detached entry, so after 600 s
    // it is the attachment that keeps this one.
    advance(600s);
    {
        NatTableLock lock(nat->mutex());
        EXPECT_EQ(nat->sweep(), 0u);
    }
    // Still the same flow: the session goes on after the silence.
    ASSERT_TRUE(app.send("b"));
    EXPECT_EQ(app.read(1), "b");
    app.shutdown_send();
    app.read_to_end();
    ASSERT_TRUE(handler_ends(5s));
    // The handler has ended and detached the entry, so this time the sweep removes it.
    advance(121s);
    NatTableLock lock(nat->mutex());
    EXPECT_EQ(nat->sweep(), 1u);
}

TEST(NatSweeper, RemovesIdleEntriesOnItsPeriodAndEndsWithTheTable) {
    runtime::Runtime rt{1};
    auto now = std::make_shared<std::atomic<engine::tun::Clock::rep>>(0);
    auto table = std::make_shared<engine::tun::NatTable>(
        [now] { return engine::tun::Clock::time_point(engine::tun::Clock::duration(now->load())); });
    std::uint16_t held = 0;
    {
        NatTableLock lock(table->mutex());
        table->lookup_or_insert(FlowKey{v4("10.0.0.2"), 1, v4("192.0.2.1"), 80}, true);
        // Another source port makes a second flow; this one gets attached and has to survive the
        // sweep.
        held = table->lookup_or_insert(FlowKey{v4("10.0.0.2"), 2, v4("192.0.2.1"), 80}, true);
        ASSERT_TRUE(table->attach(held));
    }
    // The sweeper wakes on real time, every 10 ms, while the age of an entry comes from the clock
    // above.
    auto sweeper = runtime::spawn_task(rt.executor(), sweep_nat_table(table, 10ms));
    now->fetch_add(std::chrono::duration_cast<engine::tun::Clock::duration>(121s).count());
    const auto size = [&] {
        NatTableLock lock(table->mutex());
        return table->size();
    };
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (size() != 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(size(), 1u);  // the attached entry stays
    EXPECT_FALSE(sweeper.is_finished());
    // Drops the test's own reference; the sweeper can see the table go only if it does not keep it
    // alive between sweeps. size() must not be called after this, as it goes through the same
    // pointer.
    table.reset();
    const auto end_by = std::chrono::steady_clock::now() + 5s;
    while (!sweeper.is_finished() && std::chrono::steady_clock::now() < end_by)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(sweeper.is_finished());
}

}  // namespace
}  // namespace tessel::tun
