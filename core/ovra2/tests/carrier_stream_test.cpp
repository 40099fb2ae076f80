// The three carriers against a node end made by hand over loopback: the WebSocket message
// handling, write sizes, half-close, and the check that keeps a stream the node closed out of
// the pool.

#include "ovra2/carrier_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "ovra2/internal.hpp"
#include "ovra2/tls_config.hpp"
#include "runtime/race.hpp"
#include "runtime/timeout.hpp"
#include "scripted_node.hpp"
#include "support.hpp"
#include "test_bytes.hpp"

namespace tessel::ovra2 {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using ovra2_test::Bytes;
using ovra2_test::bytes_of;
using ovra2_test::PeerStream;
using tcp = asio::ip::tcp;

// Both ends of one carrier. The client end is an optional so that a Pair can be made empty and
// filled once both handshakes are done. The tests dereference it unchecked, which holds because
// make_pair fills it before it returns.
struct Pair {
    std::optional<CarrierStream> client;
    std::unique_ptr<PeerStream> node;
};

// Accepts one connection and adds the server's layers from the bottom up, TCP, then TLS, then
// WebSocket, stopping at the layer `kind` asks for. The acceptor is held by reference and must
// outlive the coroutine; `ctx` is taken by value, so the frame keeps it alive through the
// handshake.
asio::awaitable<std::unique_ptr<PeerStream>> node_side(tcp::acceptor& acceptor, CarrierKind kind,
                                                       std::shared_ptr<asio::ssl::context> ctx) {
    auto sock = co_await acceptor.async_accept(asio::use_awaitable);
    if (kind == CarrierKind::Native) co_return std::make_unique<PeerStream>(std::move(sock));
    auto tls = std::make_unique<ovra2_test::NodeTls>(std::move(sock), *ctx);
    co_await tls->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    if (kind == CarrierKind::CarrierTls) co_return std::make_unique<PeerStream>(std::move(tls));
    // The WebSocket stream takes the TLS stream over by move, so `tls` is an emptied object from
    // here on and all traffic has to go through `ws`.
    auto ws = std::make_unique<ovra2_test::NodeWs>(std::move(*tls));
    co_await ws->async_accept(asio::use_awaitable);
    co_return std::make_unique<PeerStream>(std::move(ws));
}

// Mirrors node_side layer for layer. The two must run at the same time, since each handshake step
// here waits for an answer from the other.
asio::awaitable<CarrierStream> client_side(tcp::endpoint at, CarrierKind kind) {
    auto ex = co_await asio::this_coro::executor;
    TcpSocket sock(ex);
    co_await sock.async_connect(at, asio::use_awaitable);
    if (kind == CarrierKind::Native) co_return CarrierStream(std::move(sock));
    // This handle is gone when the coroutine returns, while the stream lives on. That works
    // because an SSL object holds its own reference to the context it was made from.
    auto ctx =
        kind == CarrierKind::CarrierTls ? carrier_tls_client_config(false) : wss_tls_client_config(false);
    auto tls = std::make_unique<TlsStream>(std::move(sock), *ctx);
    // Has to come before the handshake: a session to be resumed is offered in the client's first
    // message, so setting it later would have no effect. The resumption test below depends on
    // this.
    EXPECT_TRUE(begin_client_session(tls->native_handle(), "node.test"));
    co_await tls->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    if (kind == CarrierKind::CarrierTls) co_return CarrierStream(std::move(tls));
    auto ws = std::make_unique<WsStream>(std::move(*tls));
    co_await ws->async_handshake("node.test", "/api/sync", asio::use_awaitable);
    co_return CarrierStream(std::move(ws));
}

asio::awaitable<Pair> make_pair(CarrierKind kind) {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port, so tests running side by side don't collide. The
    // constructor already listens, so the client can't connect too early.
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto ctx = ovra2_test::server_tls_context(ovra2_test::Pki::get().node_leaf());
    auto node = node_side(acceptor, kind, ctx);
    auto client = client_side(acceptor.local_endpoint(), kind);
    // The two awaitables above have not started yet; they run only from here, together. Awaiting
    // one before the other would hang, because the accept waits for the connect. `acceptor` and
    // `ctx` stay in this frame until both are done.
    auto [n, c] = co_await runtime::all(std::move(node), std::move(client));
    Pair p;
    p.client.emplace(std::move(c));
    p.node = std::move(n);
    co_return p;
}

class CarrierStreams : public ::testing::Test {
  protected:
    // Drives a coroutine to its end from the test's own thread and returns its result. Coroutines
    // here check with EXPECT only, because a failing ASSERT does a plain `return`, which a
    // coroutine can't contain; ASSERT belongs in the test bodies that call run.
    template <class Body>
    auto run(Body body) {
        return rt_.block_on(std::move(body));
    }
    runtime::Runtime rt_{2};
};

// Puts both arms of a result into one string, so a comparison checks the byte count and a failure
// prints the error text. "0" stands for end of stream.
std::string outcome(const Result<std::size_t>& r) {
    return r ? std::to_string(*r) : "error: " + r.error().text;
}

// Reads until `n` bytes arrived with reads of at most `chunk` bytes.
asio::awaitable<Result<Bytes>> read_n(CarrierStream& s, std::size_t n, std::size_t chunk) {
    Bytes out;
    std::vector<std::uint8_t> buf(chunk);
    while (out.size() < n) {
        // The size is tested only between reads, so the last read may go past `n`: with n = 4 and
        // 6 bytes ready, a 64-byte chunk returns all 6. An early end returns what came so far
        // without an error, so callers compare the content and not just success.
        auto r = co_await carrier_poll_read(s, buf);
        if (!r) co_return fail(std::move(r.error()));
        if (*r == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*r));
    }
    co_return out;
}

asio::awaitable<void> ws_messages_arrive_in_order() {
    auto p = co_await make_pair(CarrierKind::HoneyPotWss);
    auto& ws = *p.node->ws();
    Bytes big(kWsMaxMessage);
    // The pattern repeats every 256 bytes, and 1000 is not a multiple of 256, so losing or
    // repeating a 1000-byte read below shifts it and breaks the comparison.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i * 7);
    // These writes all finish before the client reads anything, so together they have to fit in
    // the socket buffers; a much larger total would stall here.
    co_await ws.async_write(asio::buffer("abc", 3), asio::use_awaitable);
    co_await ws.async_write(asio::buffer("", 0), asio::use_awaitable);  // empty: skipped
    const websocket::ping_data ping;
    co_await ws.async_ping(ping, asio::use_awaitable);  // control: not data
    co_await ws.async_write(asio::buffer(big), asio::use_awaitable);
    co_await ws.async_write(asio::buffer("xyz", 3), asio::use_awaitable);

    // Reads of 1000 bytes split the big message, so the carrier must keep the rest of a message
    // between calls. If the empty message came through as a read of 0, read_n would take it for
    // the end and stop after 3 bytes.
    auto got = co_await read_n(*p.client, 3 + big.size() + 3, 1000);
    EXPECT_TRUE(got);
    Bytes expected{'a', 'b', 'c'};
    expected.insert(expected.end(), big.begin(), big.end());
    expected.insert(expected.end(), {'x', 'y', 'z'});
    EXPECT_TRUE(*got == expected);

    // The close frame ends the stream, for every later read too. Answering it is the layer's
    // job, done during the read.
    auto closing = ws.async_close(websocket::close_code::normal, as_tuple_awaitable);
    std::array<std::uint8_t, 16> buf{};
    auto eof = carrier_poll_read(*p.client, buf);
    // The close completes only when the client's own close frame comes back, and that is sent from
    // inside the client's read. Awaiting the close on its own first would hang.
    auto [closed, end] = co_await runtime::all(std::move(closing), std::move(eof));
    EXPECT_FALSE(std::get<0>(closed));
    EXPECT_EQ(outcome(end), "0");
    auto again = co_await carrier_poll_read(*p.client, buf);
    EXPECT_EQ(outcome(again), "0");
}

TEST_F(CarrierStreams, WebSocketMessagesReadAsOneByteStream) {
    run(ws_messages_arrive_in_order());
}

asio::awaitable<Result<std::size_t>> ws_read_after(bool text, std::size_t size) {
    auto p = co_await make_pair(CarrierKind::HoneyPotWss);
    auto& ws = *p.node->ws();
    ws.text(text);
    Bytes payload(size, 'q');
    // The client may give up in the middle of the message, so the node's write returns its error
    // as a value instead of throwing. That outcome is dropped; only the client's result counts.
    auto send = ws.async_write(asio::buffer(payload), as_tuple_awaitable);
    std::vector<std::uint8_t> buf(200000);
    auto read = carrier_poll_read(*p.client, buf);
    auto [sent, got] = co_await runtime::all(std::move(send), std::move(read));
    co_return got;
}

TEST_F(CarrierStreams, WebSocketRefusesTextAndOversizeMessages) {
    const auto text = run(ws_read_after(true, 10));
    ASSERT_FALSE(text) << outcome(text);
    EXPECT_EQ(text.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(text.error().text, "unexpected ovra2 wss frame type");

    // One byte more than the message that ws_messages_arrive_in_order gets through whole, so the
    // two tests together fix the limit at exactly kWsMaxMessage.
    const auto oversize = run(ws_read_after(false, kWsMaxMessage + 1));
    ASSERT_FALSE(oversize) << outcome(oversize);
    EXPECT_EQ(oversize.error().kind, ErrorKind::Other);
    EXPECT_TRUE(oversize.error().text.starts_with("ovra2 wss: ")) << oversize.error().text;
}

asio::awaitable<void> ws_write_sizes() {
    auto p = co_await make_pair(CarrierKind::HoneyPotWss);
    Bytes data(100000, 'w');
    // A write may take less than it is offered, and the caller goes on from the returned count: of
    // 100000 bytes the first call takes 65536 and the second the remaining 34464. Exactly 65536
    // still goes out in one call, so the limit is inclusive.
    auto first = co_await carrier_poll_write(*p.client, data);
    EXPECT_EQ(outcome(first), "65536");
    auto rest = co_await carrier_poll_write(*p.client, std::span(data).subspan(65536));
    EXPECT_EQ(outcome(rest), "34464");
    auto exact = co_await carrier_poll_write(*p.client, std::span(data).first(65536));
    EXPECT_EQ(outcome(exact), "65536");
    auto flushed = co_await carrier_poll_flush(*p.client);
    EXPECT_TRUE(flushed);

    // One message per write.
    auto& ws = *p.node->ws();
    for (std::size_t want : {65536u, 34464u, 65536u}) {
        boost::beast::flat_buffer msg;
        // Reads one whole message, so the sizes show that no write was split or joined with its
        // neighbour.
        co_await ws.async_read(msg, asio::use_awaitable);
        EXPECT_EQ(msg.size(), want);
        EXPECT_TRUE(ws.got_binary());
    }
}

TEST_F(CarrierStreams, WebSocketWritesAtMost64KiBAsOneMessage) {
    run(ws_write_sizes());
}

asio::awaitable<Result<Bytes>> short_then_end() {
    auto p = co_await make_pair(CarrierKind::Native);
    co_await p.node->write_all(bytes_of("abc"));
    // The client has sent nothing, so no unread data turns this close into a reset: the client
    // gets the 3 bytes and then a normal end, 2 bytes short of its 5-byte buffer.
    p.node->socket().close();
    std::array<std::uint8_t, 5> buf{};
    auto r = co_await read_exact_carrier(*p.client, buf);
    if (!r) co_return fail(std::move(r.error()));
    co_return Bytes(buf.begin(), buf.end());
}

TEST_F(CarrierStreams, ReadExactFailsWithEarlyEof) {
    const auto r = run(short_then_end());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::UnexpectedEof);
    EXPECT_EQ(r.error().text, "early eof");
}

// The client ends its direction; the node still answers and the answer arrives.
asio::awaitable<std::string> half_close(CarrierKind kind) {
    auto p = co_await make_pair(kind);
    auto written = co_await write_all_carrier(*p.client, bytes_of("ping"));
    EXPECT_TRUE(written);
    auto shut = co_await carrier_shutdown(*p.client);
    EXPECT_TRUE(shut);
    std::array<std::uint8_t, 4> got{};
    const bool pinged = co_await p.node->read_exact(got);
    EXPECT_TRUE(pinged);
    std::array<std::uint8_t, 8> more{};
    const auto after = co_await p.node->read_some(more);
    EXPECT_EQ(after, 0u);  // FIN, or the close notification
    co_await p.node->write_all(bytes_of("pong"));
    p.node->socket().shutdown(tcp::socket::shutdown_send);
    // Stops once the 4 bytes are in, so the client need not read on to the node's end of stream,
    // which under TLS comes here without a close notification.
    auto answer = co_await read_n(*p.client, 4, 64);
    co_return answer ? std::string(answer->begin(), answer->end()) : answer.error().text;
}

// A TLS carrier that went quiet (its record buffers given back) takes a burst both ways at
// once, read in pieces smaller than a record as an idle relay first reads.
asio::awaitable<bool> burst_after_idle() {
    auto p = co_await make_pair(CarrierKind::CarrierTls);
    // With this mode OpenSSL frees a connection's record buffers while they are empty and
    // allocates them again on demand. It is set on the node's end here.
    SSL_set_mode(p.node->tls()->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    co_await p.node->write_all(bytes_of("hello"));
    auto hello = co_await read_n(*p.client, 5, 4096);
    EXPECT_TRUE(hello && *hello == Bytes({'h', 'e', 'l', 'l', 'o'}));
    co_await runtime::sleep_for(50ms);

    Bytes down(3 << 20), up(2 << 20);
    // The shifted term changes the pattern every 64 KiB, so blocks from different places differ:
    // byte 0 is 0 and byte 65536 is 1. `up` does the same every 4 KiB.
    for (std::size_t i = 0; i < down.size(); ++i)
        down[i] = static_cast<std::uint8_t>(i * 13 + (i >> 16));
    for (std::size_t i = 0; i < up.size(); ++i)
        up[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
    Bytes got_up(up.size());
    auto node_send = p.node->write_all(down);
    auto node_read = p.node->read_exact(got_up);
    auto client_send = write_all_carrier(*p.client, up);
    auto client_read = read_n(*p.client, down.size(), 4096);
    // All four must run together. With megabytes going each way, two senders that nobody reads
    // from would fill the socket buffers and wait for each other for good.
    auto [node_sent, arrived, sent, got_down] = co_await runtime::all(
        std::move(node_send), std::move(node_read), std::move(client_send), std::move(client_read));
    EXPECT_TRUE(sent);
    co_return arrived && got_up == up && got_down && *got_down == down;
}

TEST_F(CarrierStreams, AnIdleTlsCarrierTakesABurstBothWays) {
    EXPECT_TRUE(run(burst_after_idle()));
}

TEST_F(CarrierStreams, ShutdownEndsOnlyTheSendingDirection) {
    EXPECT_EQ(run(half_close(CarrierKind::Native)), "pong");
    EXPECT_EQ(run(half_close(CarrierKind::CarrierTls)), "pong");
}

// What the node does to an idle carrier before the pool check. Graceful acts only where there is a
// TLS or WebSocket layer; on a native stream neither branch applies, so the table below has no
// such row.
enum class NodeAct { Nothing, Fin, Reset, Graceful, StrayData };

asio::awaitable<bool> reusable_after(CarrierKind kind, NodeAct act) {
    auto p = co_await make_pair(kind);
    // Give a TLS 1.3 server's session tickets time to arrive: unread records that carry no data.
    co_await runtime::sleep_for(50ms);
    auto& sock = p.node->socket();
    switch (act) {
        case NodeAct::Nothing:
            break;
        case NodeAct::Fin:
            sock.close();
            break;
        case NodeAct::Reset: {
            // Linger switched on with a time of 0 makes close drop the connection with a reset
            // instead of the normal FIN.
            const ::linger l{1, 0};
            ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
            sock.close();
            break;
        }
        case NodeAct::Graceful:
            if (auto* tls = p.node->tls()) {
                // Sends the close notification, then waits for the client's, which never comes.
                tls->async_shutdown([](boost::system::error_code) {});
            } else if (auto* ws = p.node->ws()) {
                ws->async_close(websocket::close_code::going_away, [](boost::system::error_code) {});
            }
            break;
        case NodeAct::StrayData:
            co_await p.node->write_all(bytes_of("unasked"));
            break;
    }
    // Gives the FIN, reset or stray bytes time to reach the client's socket; without the wait the
    // check could run first and find a stream that still looks open.
    co_await runtime::sleep_for(50ms);
    const bool reusable = co_await carrier_reusable(*p.client);
    if (reusable) {
        // The check left the stream as it was: a round trip still works.
        auto written = co_await write_all_carrier(*p.client, bytes_of("hi"));
        EXPECT_TRUE(written);
        std::array<std::uint8_t, 2> got{};
        const bool arrived = co_await p.node->read_exact(got);
        EXPECT_TRUE(arrived);
        co_await p.node->write_all(bytes_of("yo"));
        auto answer = co_await read_n(*p.client, 2, 16);
        EXPECT_TRUE(answer && *answer == Bytes({'y', 'o'}));
    }
    // Let the node's pending close end before its stream goes.
    boost::system::error_code ignored;
    // Closing the socket makes a pending close operation fail, and the sleep lets its handler run
    // while the stream still exists. The error_code form is used because the socket may already be
    // closed.
    sock.close(ignored);
    co_await runtime::sleep_for(20ms);
    co_return reusable;
}

TEST_F(CarrierStreams, StreamsTheNodeEndedAreNotReusable) {
    struct Case {
        CarrierKind kind;
        NodeAct act;
        bool reusable;
    };
    // StrayData counts as not reusable although the connection is alive: unasked bytes would be
    // read as the start of the next user's answer. The TLS rows with Nothing need the check to
    // tell session tickets from such data.
    const Case cases[] = {
        {CarrierKind::Native, NodeAct::Nothing, true},
        {CarrierKind::Native, NodeAct::Fin, false},
        {CarrierKind::Native, NodeAct::Reset, false},
        {CarrierKind::Native, NodeAct::StrayData, false},
        {CarrierKind::CarrierTls, NodeAct::Nothing, true},
        {CarrierKind::CarrierTls, NodeAct::Fin, false},
        {CarrierKind::CarrierTls, NodeAct::Reset, false},
        {CarrierKind::CarrierTls, NodeAct::Graceful, false},
        {CarrierKind::CarrierTls, NodeAct::StrayData, false},
        {CarrierKind::HoneyPotWss, NodeAct::Nothing, true},
        {CarrierKind::HoneyPotWss, NodeAct::Fin, false},
        {CarrierKind::HoneyPotWss, NodeAct::Reset, false},
        {CarrierKind::HoneyPotWss, NodeAct::Graceful, false},
        {CarrierKind::HoneyPotWss, NodeAct::StrayData, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(reusable_after(c.kind, c.act)), c.reusable)
            << carrier_kind_name(c.kind) << " act " << static_cast<int>(c.act);
}

// One TLS carrier open against a node that greets with one byte; whether it resumed a session.
asio::awaitable<bool> node_greets(tcp::acceptor& acceptor, std::shared_ptr<asio::ssl::context> ctx) {
    auto node = co_await node_side(acceptor, CarrierKind::CarrierTls, std::move(ctx));
    const std::uint8_t hi = 'h';
    co_await node->write_all(std::span(&hi, 1));
    std::array<std::uint8_t, 1> end{};
    co_await node->read_some(end);  // until the client has gone
    co_return true;
}

// Returns whether this open resumed a session. Nothing is handed from one call to the next, so
// sessions must be kept behind the config and begin_client_session. The stream is local and simply
// dropped on return, with no TLS shutdown.
asio::awaitable<bool> client_resumed(tcp::endpoint at) {
    auto ex = co_await asio::this_coro::executor;
    TcpSocket sock(ex);
    co_await sock.async_connect(at, asio::use_awaitable);
    auto ctx = carrier_tls_client_config(false);
    TlsStream tls(std::move(sock), *ctx);
    EXPECT_TRUE(begin_client_session(tls.native_handle(), "node.test"));
    co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    std::array<std::uint8_t, 1> buf{};
    co_await tls.async_read_some(asio::buffer(buf), asio::use_awaitable);  // takes the tickets too
    co_return SSL_session_reused(tls.native_handle()) == 1;
}

asio::awaitable<std::vector<bool>> resumptions() {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // One server context serves every open, because the keys that protect its tickets belong to
    // it; a new context per open could not accept earlier tickets.
    auto ctx = ovra2_test::server_tls_context(ovra2_test::Pki::get().node_leaf());
    const auto at = acceptor.local_endpoint();
    std::vector<bool> out;
    // A first open leaves the node's tickets; a session left by another test may fail to resume.
    auto [n0, first] = co_await runtime::all(node_greets(acceptor, ctx), client_resumed(at));
    (void)first;
    // One after another, each on the ticket of the last, which ended without a close notification.
    for (int i = 0; i < 3; ++i) {
        auto [n, resumed] = co_await runtime::all(node_greets(acceptor, ctx), client_resumed(at));
        out.push_back(resumed);
    }
    // Two opens at once each find a ticket of their own.
    auto both = co_await runtime::all(node_greets(acceptor, ctx), client_resumed(at),
                                      node_greets(acceptor, ctx), client_resumed(at));
    // Results come in argument order, so 1 and 3 are the two clients. Which node accepted which
    // client doesn't matter, as both nodes behave alike.
    out.push_back(std::get<1>(both));
    out.push_back(std::get<3>(both));
    co_return out;
}

TEST_F(CarrierStreams, TlsOpensResumeEarlierSessionsAlsoManyAtOnce) {
    EXPECT_EQ(run(resumptions()), (std::vector<bool>{true, true, true, true, true}));
}

}  // namespace
}  // namespace tessel::ovra2
