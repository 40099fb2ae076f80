/*
 * Builds one shared test environment on first use and gives tests the pieces to dial through it.
 * World::get() sets things up in a fixed order: namespace, certificates, environment variable,
 * runtime, then the servers, whose sockets are opened on runtime threads. A Node runs the server
 * program in the same namespace, and its config() feeds make_pool(), whose pool try_dial() or a
 * test's own coroutine uses under World::run(). Without namespace support get() returns null, so
 * tests must check it before using the world.
 */
#pragma once
// What the session tests share: a namespace with loopback only, a test CA the client trusts
// through BRENLOW_EXTRA_CA, a runtime whose threads live in the namespace, an echo server and a
// sink there, captured log lines, and test nodes started on demand.

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "anytls/dialer.hpp"
#include "runtime/log_filter.hpp"
#include "runtime/log_setup.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/test_ca.hpp"
#include "support/log_capture.hpp"

namespace tessel::anytls::testing {

// A test's "host:port" as the typed target a dial takes.
inline net::Target target_of(std::string_view text) {
    // Text that does not parse throws, so a mistyped target stops the test at once instead of
    // looking like a failed dial.
    auto target = net::Target::parse(text);
    if (!target) throw std::invalid_argument("not a target: " + std::string(text));
    return *target;
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Stops the coroutine with a test failure.
#define CO_ASSERT(cond)                                  \
    do {                                                 \
        if (!(cond)) {                                   \
            ADD_FAILURE() << "assertion failed: " #cond; \
            co_return;                                   \
        }                                                \
    } while (0)

using testing_support::LogCapture;

using testing_support::inside;

// Echo: sends back what it reads and closes after the client's end. Sink: reads and discards.
inline asio::awaitable<void> serve_echo(tcp::socket s) {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
        // The next read starts only after the whole chunk is written back, which keeps the bytes
        // in order and holds at most 64 KiB per connection.
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) break;
        auto [wec, wn] =
            co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
    }
    // Only the sending side is closed, after every echoed byte has been written, so the client
    // reads all of them before the end of the stream. The peer may already be gone, hence the
    // ignored error.
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
}

inline asio::awaitable<void> serve_sink(tcp::socket s) {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) co_return;
    }
}

// The shared pointer keeps the acceptor alive as long as this coroutine runs. Each connection gets
// a detached coroutine of its own, so a slow client does not hold up later accepts; an accept
// error ends the loop.
inline asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, bool echo) {
    for (;;) {
        auto [ec, s] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        if (echo)
            asio::co_spawn(acceptor->get_executor(), serve_echo(std::move(s)), asio::detached);
        else
            asio::co_spawn(acceptor->get_executor(), serve_sink(std::move(s)), asio::detached);
    }
}

// Sends every datagram back to where it came from.
inline asio::awaitable<void> udp_echo(std::shared_ptr<asio::ip::udp::socket> s) {
    // Large enough for the biggest UDP payload, so no datagram is truncated.
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        asio::ip::udp::endpoint from;
        auto [ec, n] =
            co_await s->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        boost::system::error_code ignored;
        // A reply that cannot be sent is dropped like any lost datagram and the loop goes on; only
        // a failed receive ends it.
        s->send_to(asio::buffer(buf.data(), n), from, 0, ignored);
    }
}

// Port 0 lets the kernel choose a free port, which the caller reads back from local_endpoint(). It
// is a coroutine so that block_on opens the socket on a runtime thread, inside the namespace.
inline asio::awaitable<std::shared_ptr<asio::ip::udp::socket>> make_udp() {
    auto ex = co_await asio::this_coro::executor;
    auto s = std::make_shared<asio::ip::udp::socket>(
        ex, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    co_return s;
}

struct World {
    // Optional so that it can be filled after construction and released at program exit, while the
    // World object itself is never deleted.
    std::optional<testing_support::NetNs> ns;
    std::filesystem::path dir;
    std::unique_ptr<testing_support::TestCa> ca;
    testing_support::LeafFiles leaf;
    std::unique_ptr<runtime::Runtime> rt;
    std::shared_ptr<tcp::acceptor> echo;
    std::shared_ptr<tcp::acceptor> sink;
    std::string echo_target;
    std::string sink_target;
    std::shared_ptr<asio::ip::udp::socket> udp;
    std::string udp_target;

    // The static is initialised once, even with concurrent callers, and a null result is
    // remembered too, so later calls do not probe for namespaces again.
    static World* get() {
        static World* w = [] {
            if (!testing_support::NetNs::available()) return static_cast<World*>(nullptr);
            LogCapture::active();
            auto* world = new World();
            world->ns.emplace(testing_support::NetNs::create("atl"));
            // The world itself outlives the tests; its namespace and files go when the program ends.
            std::atexit([] {
                // Once get() has returned, this call merely fetches the same pointer. It cannot be
                // null, since the handler is registered only after namespaces proved available.
                World* w = World::get();
                w->ns.reset();
                std::error_code ignored;
                std::filesystem::remove_all(w->dir, ignored);
            });
            std::string tmpl = (std::filesystem::temp_directory_path() / "anytls-test-XXXXXX").string();
            // mkdtemp replaces the X characters in place, so it needs a writable string.
            world->dir = ::mkdtemp(tmpl.data());
            world->ca = std::make_unique<testing_support::TestCa>(world->dir);
            // The certificate covers a name and the loopback address, so a client can verify the
            // node by either; Node::config() uses the address by default.
            world->leaf = world->ca->issue("node", {"node.test"}, {"127.0.0.1"});
            ::setenv(kExtraCaVariable, world->ca->ca_pem().c_str(), 1);
            // A new thread inherits the network namespace of the one that creates it, so the
            // runtime must be constructed inside for its four threads to land there. It also comes
            // after setenv, which is not safe while other threads read the environment.
            world->rt = inside(*world->ns, [] { return std::make_unique<runtime::Runtime>(4); });
            world->echo = world->listen(true);
            world->sink = world->listen(false);
            world->echo_target = fmt::format("127.0.0.1:{}", world->echo->local_endpoint().port());
            world->sink_target = fmt::format("127.0.0.1:{}", world->sink->local_endpoint().port());
            world->udp = world->rt->block_on(make_udp());
            asio::co_spawn(world->rt->io(), udp_echo(world->udp), asio::detached);
            world->udp_target = fmt::format("127.0.0.1:{}", world->udp->local_endpoint().port());
            return world;
        }();
        return w;
    }

    // Made on a runtime thread, so that the socket lives in the namespace.
    std::shared_ptr<tcp::acceptor> listen(bool echo_mode) {
        // The acceptor is already bound and listening when block_on returns, so its port can be
        // read at once and early clients wait in the backlog.
        auto acceptor = rt->block_on(make_acceptor());
        asio::co_spawn(rt->io(), accept_loop(acceptor, echo_mode), asio::detached);
        return acceptor;
    }

    static asio::awaitable<std::shared_ptr<tcp::acceptor>> make_acceptor() {
        auto ex = co_await asio::this_coro::executor;
        auto a =
            std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        co_return a;
    }

    template <class Body>
    auto run(Body body) {
        return rt->block_on(std::move(body));
    }
};

// One anytls_node inside the namespace, killed when the object goes.
struct Node {
    testing_support::Process proc;
    std::uint16_t port = 0;

    // Returns only after the node has printed its LISTEN line, so a test can dial straight away.
    // If that line does not come within 10 seconds, it throws with the node's error output.
    Node(World& w, std::vector<std::string> extra) {
        std::vector<std::string> argv = {std::string(BRENLOW_BIN_DIR) + "/anytls_node",
                                         "--cert",
                                         w.leaf.cert.string(),
                                         "--key",
                                         w.leaf.key.string(),
                                         "--password",
                                         "pw-1",
                                         "--threads",
                                         "2",
                                         "--log-sessions"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc = w.ns->spawn(argv);
        auto line = proc.read_line_starting("LISTEN ", 10s);
        if (!line) throw std::runtime_error("anytls_node did not start: " + proc.err());
        port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
    }

    // Lines the node printed so far that start with `prefix`.
    std::vector<std::string> lines(std::string_view prefix) {
        std::vector<std::string> out;
        std::string all = proc.out();
        std::size_t at = 0;
        while (at < all.size()) {
            auto nl = all.find('\n', at);
            // Text after the last newline counts as a line as well, so the final entry may be one
            // the node is still writing.
            if (nl == std::string::npos) nl = all.size();
            auto line = all.substr(at, nl - at);
            if (line.starts_with(prefix)) out.push_back(line);
            at = nl + 1;
        }
        return out;
    }

    ~Node() {
        // Members are destroyed after this body, so the process object still exists here and its
        // error output can be read.
        const std::string err = proc.err();
        if (!err.empty()) fmt::print(stderr, "anytls_node stderr:\n{}\n", err);
    }

    // The password must match the one passed to the node in the constructor. A pool size of 1
    // gives a single slot.
    AnyTLSConfig config(std::string server = "127.0.0.1") const {
        AnyTLSConfig c;
        c.server = std::move(server);
        c.password = "pw-1";
        c.server_port = port;
        c.pool_size = 1;
        return c;
    }
};

// Turns a configuration error into an exception, so tests can use the pool without checking a
// result first.
inline std::shared_ptr<AnyTLSPool> make_pool(AnyTLSConfig c) {
    auto pool = build_anytls_config(std::move(c));
    if (!pool) throw std::runtime_error(pool.error().text);
    return *pool;
}

// Reads until the end of the stream (or `limit` bytes).
inline asio::awaitable<Bytes> read_to_end(AnyTLSStream& s, std::size_t limit = SIZE_MAX) {
    Bytes out;
    std::vector<std::uint8_t> buf(32 * 1024);
    // The limit is checked only between reads, so the result can exceed it: with a limit of 40000,
    // two full reads return 65536 bytes.
    while (out.size() < limit) {
        const std::size_t n = co_await s.read_some(buf);
        if (n == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    co_return out;
}

// A dial whose stream is dropped at once; only its outcome counts.
inline asio::awaitable<Status> try_dial(std::shared_ptr<AnyTLSPool> pool, net::Target target, bool fresh) {
    // Either call only creates the coroutine; it starts when awaited on the next line. An
    // awaitable can be moved but not copied, hence the std::move there.
    auto op = fresh ? anytls_fresh_session(pool, target) : dial_conn(pool, target);
    auto r = co_await std::move(op);
    if (!r) co_return fail(std::move(r.error()));
    co_return Status{};
}
// Not a coroutine itself: the text is parsed during the call, so a bad target throws here and not
// when the result is awaited.
inline asio::awaitable<Status> try_dial(std::shared_ptr<AnyTLSPool> pool, std::string target, bool fresh) {
    return try_dial(std::move(pool), target_of(target), fresh);
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
    // Polls every 20 ms by blocking the calling thread, so call it from the test's thread; in a
    // coroutine it would hold up a runtime thread. The steady clock keeps the limit independent of
    // system time changes.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last check catches a condition that came true during the final sleep.
    return pred();
}

}  // namespace tessel::anytls::testing
