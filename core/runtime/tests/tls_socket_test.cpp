/*
 * Tests the TLS socket against a peer built on Asio's own TLS stream, over loopback TCP with
 * certificates from a temporary test authority. The fixture prepares both TLS contexts, connect()
 * yields a handshaken pair, and run() drives a test's coroutine on a single-threaded context with
 * a time limit. The tests then cover transfer in both directions, name checking, the ways a read
 * can end, and cancellation of reads, handshakes and shutdowns.
 */
#include "runtime/tls_socket.hpp"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <chrono>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "runtime/race.hpp"
#include "support/test_ca.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using tessel::runtime::all;
using tessel::runtime::either;
using tessel::runtime::TlsSocket;
using namespace std::chrono_literals;

// Returns the error code as part of the result and does not throw, so tests can inspect failures
// and a failing side does not cancel its partner in all().
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using PeerTls = ssl::stream<tcp::socket>;

// A peer built on Asio's own TLS stream, so both sides are not our code.
class TlsSocketTest : public ::testing::Test {
  protected:
    // The process id keeps test programs that run at the same time out of each other's directory.
    TlsSocketTest()
        : dir_(std::filesystem::temp_directory_path() / ("tls_socket_" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir_);
        ca_ = std::make_unique<testing_support::TestCa>(dir_);
        const auto leaf = ca_->issue("node", {"node.test"});
        server_.use_certificate_chain_file(leaf.cert.string());
        server_.use_private_key_file(leaf.key.string(), ssl::context::pem);
        client_.load_verify_file(ca_->ca_pem().string());
        // OpenSSL clients do not check the peer's certificate by default, so without this the
        // wrong-name test would see a successful handshake.
        client_.set_verify_mode(ssl::verify_peer);
    }
    ~TlsSocketTest() override { std::filesystem::remove_all(dir_); }

    struct Pair {
        std::unique_ptr<TlsSocket> client;
        std::unique_ptr<PeerTls> peer;
    };

    // A connected, handshaken pair; `name` is the name the client checks.
    asio::awaitable<Pair> connect(std::string name = "node.test") {
        auto ex = co_await asio::this_coro::executor;
        // Port 0 lets the system choose a free port, which local_endpoint() then reports.
        tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::socket sock(ex);
        // Can finish before async_accept is called, because the listening socket's backlog
        // completes the TCP connection.
        co_await sock.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        Pair p;
        p.peer = std::make_unique<PeerTls>(co_await acceptor.async_accept(asio::use_awaitable), server_);
        p.client = std::make_unique<TlsSocket>(std::move(sock), client_);
        // Sends the name to the server in the handshake. The call after it sets the name the
        // certificate must match; one does not imply the other.
        SSL_set_tlsext_host_name(p.client->native_handle(), name.c_str());
        SSL_set1_host(p.client->native_handle(), name.c_str());
        // Both handshakes must run together, since each waits for messages from the other and one
        // after the other would hang.
        auto [c, peer] = co_await all(p.client->async_handshake(ssl::stream_base::client, kTuple),
                                      p.peer->async_handshake(ssl::stream_base::server, kTuple));
        // Only the client's result is kept. connect() returns the pair even when the handshake
        // failed, so a test that depends on it has to look at this field.
        handshake_error = std::get<0>(c);
        co_return p;
    }

    template <class Body>
    void run(Body body) {
        asio::io_context io;
        bool done = false;
        asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
            done = true;
            // Leaves through run_for into the test body, so an exception in the coroutine fails
            // the test and is not lost.
            if (e) std::rethrow_exception(e);
        });
        io.run_for(30s);
        EXPECT_TRUE(done);
    }

    error_code handshake_error;
    std::filesystem::path dir_;
    std::unique_ptr<testing_support::TestCa> ca_;
    ssl::context server_{ssl::context::tls_server};
    ssl::context client_{ssl::context::tls_client};
};

std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    // With seed 1, index 1 gives 132 >> 3 = 16 and index 2 gives 263 >> 3 = 32. With seed 7, index
    // 1 gives 138 >> 3 = 17, so the two directions carry different data.
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>((i * 131 + seed) >> 3);
    return v;
}

TEST_F(TlsSocketTest, CarriesBothWaysAtOnceByteExact) {
    run([&]() -> asio::awaitable<void> {
        auto p = co_await connect();
        EXPECT_FALSE(handshake_error);
        // 4 MiB up and 3 MiB down: the unequal sizes let one direction go on after the other has
        // finished.
        const auto up = pattern(4 << 20, 1), down = pattern(3 << 20, 7);
        std::vector<std::uint8_t> got_up(up.size()), got_down(down.size());
        // The client reads and writes at the same time; the peer does the same.
        co_await all(asio::async_write(*p.client, asio::buffer(up), asio::use_awaitable),
                     asio::async_read(*p.client, asio::buffer(got_down), asio::use_awaitable),
                     asio::async_write(*p.peer, asio::buffer(down), asio::use_awaitable),
                     asio::async_read(*p.peer, asio::buffer(got_up), asio::use_awaitable));
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of bytes.
        EXPECT_TRUE(got_up == up);
        EXPECT_TRUE(got_down == down);
    });
}

TEST_F(TlsSocketTest, AnUntrustedNameFailsTheHandshakeWithTheTlsReason) {
    run([&]() -> asio::awaitable<void> {
        // The certificate was issued for node.test, so checking it against other.test has to fail.
        auto p = co_await connect("other.test");
        EXPECT_EQ(handshake_error.category(), asio::error::get_ssl_category());
        EXPECT_NE(handshake_error.message().find("certificate verify failed"), std::string::npos)
            << handshake_error.message();
    });
}

TEST_F(TlsSocketTest, EndsReadAsAsioReportsThem) {
    run([&]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 64> buf{};
        {  // a close notification: eof
            auto p = co_await connect();
            // The peer's shutdown waits for ours, which a reader does not send.
            auto r = co_await either(p.peer->async_shutdown(kTuple),
                                     p.client->async_read_some(asio::buffer(buf), kTuple));
            EXPECT_EQ(r.index(), 1u);
            // std::get would throw on the wrong alternative, so the check above reports the
            // failure and this one skips the access.
            if (r.index() == 1) {
                EXPECT_EQ(std::get<0>(std::get<1>(r)), asio::error::eof);
            }
        }
        {  // the connection ends without one: truncated; later writes fail, raising no signal
            auto p = co_await connect();
            // Closes the TCP socket beneath the TLS stream, so no close notification is sent.
            p.peer->next_layer().close();
            auto [ec, n] = co_await p.client->async_read_some(asio::buffer(buf), kTuple);
            EXPECT_EQ(ec, ssl::error::stream_truncated);
            const auto big = pattern(1 << 20, 3);
            error_code wec;
            // The first writes may still succeed, as the kernel accepts data before it learns that
            // the peer is gone. Up to eight tries are made, ending at the first error.
            for (int i = 0; i < 8 && !wec; ++i)
                std::tie(wec, n) = co_await p.client->async_write_some(asio::buffer(big), kTuple);
            EXPECT_TRUE(wec);
        }
    });
}

TEST_F(TlsSocketTest, ACancelledReadLeavesTheSessionUsable) {
    run([&]() -> asio::awaitable<void> {
        auto p = co_await connect();
        std::array<std::uint8_t, 16> buf{};
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        // The peer has sent nothing, so the timer wins after 50ms and either() cancels the read
        // and waits for it to end.
        auto raced = co_await either(p.client->async_read_some(asio::buffer(buf), kTuple),
                                     timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(raced.index(), 1u) << "the read was still waiting";
        co_await asio::async_write(*p.peer, asio::buffer("late", 4), asio::use_awaitable);
        // A fresh read on the same session must get all four bytes; a cancelled read that lingered
        // could have taken them.
        auto [ec, n] = co_await p.client->async_read_some(asio::buffer(buf), kTuple);
        EXPECT_FALSE(ec);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), n), "late");
    });
}

// A time limit on a handshake or a shutdown ends it through the cancellation slot; the peer
// here accepts the connection and never answers.
TEST_F(TlsSocketTest, HandshakeAndShutdownStopWhenCancelled) {
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::socket sock(ex);
        co_await sock.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        // Held open but never used: if it were closed, the handshake would end with an error
        // before the timer.
        auto silent = co_await acceptor.async_accept(asio::use_awaitable);
        TlsSocket client(std::move(sock), client_);
        asio::steady_timer timer(ex, 50ms);
        auto raced = co_await either(client.async_handshake(ssl::stream_base::client, kTuple),
                                     timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(raced.index(), 1u) << "the handshake ended without an answer";

        auto p = co_await connect();
        // The first wait on this timer has completed, so it can be armed again for the shutdown.
        timer.expires_after(50ms);
        auto closing =
            co_await either(p.client->async_shutdown(kTuple), timer.async_wait(asio::use_awaitable));
        // The peer never reads here and so never answers the close notification; only the timer
        // can end the race.
        EXPECT_EQ(closing.index(), 1u) << "the shutdown ended before the peer's close notification";
    });
}

}  // namespace
