/*
 * Plays the server end of the protocol over real TCP sockets, following a script that can delay,
 * cut short or refuse each stage. A coroutine on the node's own runtime accepts connections and
 * starts one serving coroutine for each, which sets up the carrier, checks the authentication,
 * answers with a hello, reads the target and then echoes or relays. What it sees goes into that
 * connection's entry in a list that tests read as a copy. One mutex guards this list, the accept
 * count and the list of idle connections, which close_waiting ends from the test's thread.
 */
#include "scripted_node.hpp"

#include <sys/socket.h>

#include <future>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "crypto/bytes.hpp"
#include "crypto/digest.hpp"
#include "crypto/random.hpp"
#include "runtime/race.hpp"
#include "runtime/timeout.hpp"
#include "support.hpp"

namespace ovra2_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tessel::ovra2::CarrierKind;

namespace {

// Errors arrive as the first element of a tuple instead of as exceptions, so each coroutine can
// treat a failed read or write as a normal end of the connection.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Does no bounds check: callers must have made sure that at + 1 lies inside the span.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint64_t be64(std::span<const std::uint8_t> b, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i)
        v = v << 8 | b[at + i];
    return v;
}

// The extension of type 0xFFA5 inside a ClientHello handshake message.
std::optional<Bytes> auth_extension(std::span<const std::uint8_t> hs) {
    // The input starts at the handshake header, after the 5-byte record header. p moves past one
    // field at a time, starting at 38.
    std::size_t p = 4 + 2 + 32;  // handshake header, version, random
    // Asked before each length is read. A skip may carry p past the end, and the next call catches
    // that.
    auto need = [&](std::size_t n) { return p + n <= hs.size(); };
    if (hs.size() < 4 || hs[0] != 0x01 || !need(1)) return std::nullopt;
    p += 1 + hs[p];  // session id
    if (!need(2)) return std::nullopt;
    p += 2 + be16(hs, p);  // cipher suites
    if (!need(1)) return std::nullopt;
    p += 1 + hs[p];  // compression methods
    if (!need(2)) return std::nullopt;
    // If this length reaches beyond the message, the loop's second condition fails at once and
    // nothing is returned.
    const std::size_t end = p + 2 + be16(hs, p);
    p += 2;
    while (p + 4 <= end && end <= hs.size()) {
        const auto type = be16(hs, p), len = be16(hs, p + 2);
        p += 4;
        // An extension running past the block spoils the whole message, even if its type is the
        // wanted one.
        if (p + len > end) return std::nullopt;
        if (type == 0xffa5)
            return Bytes(hs.begin() + static_cast<long>(p), hs.begin() + static_cast<long>(p + len));
        // For example, a 4-byte extension of type 0x000a is skipped by 4 + 4 bytes, and the search
        // goes on at the next header.
        p += len;
    }
    return std::nullopt;
}

bool auth_valid(const Bytes& ac2, const NodeScript& s) {
    // Goes first because the reads below use fixed offsets up to the last of the 59 bytes.
    if (ac2.size() != 59) return false;
    if (!(ac2[0] == 'A' && ac2[1] == 'C' && ac2[2] == '2' && ac2[3] == 0 && ac2[4] == 2)) return false;
    if (be16(ac2, 5) != s.node_id) return false;
    if (!std::equal(s.client_id.begin(), s.client_id.end(), ac2.begin() + 7)) return false;
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const auto sent = static_cast<std::int64_t>(be64(ac2, 23));
    // The tolerance runs both ways: a clock 300 seconds ahead or behind passes, 301 fails.
    if (std::abs(now - sent) > 300) return false;
    // Signed are the 43 bytes before the MAC; the comparison covers the 16 digest bytes that were
    // sent.
    const auto mac = tessel::crypto::hmac_sha256(s.edge_psk, std::span(ac2).first(43));
    return std::equal(mac.begin(), mac.begin() + 16, ac2.begin() + 43);
}

bool token_valid(const std::string& token, const NodeScript& s) {
    // v1:<seconds>:<nonce>:<mac>
    const auto a = token.find(':'), b = token.find(':', a + 1), c = token.find(':', b + 1);
    // A missing colon gives npos, and npos + 1 wraps to 0, so the next search restarts at the
    // front. Both later positions are therefore checked before any substring is cut.
    if (token.rfind("v1:", 0) != 0 || b == std::string::npos || c == std::string::npos) return false;
    // From after the first colon up to the third, so the seconds, a colon and the nonce, without
    // the version prefix.
    const auto signed_part = token.substr(a + 1, c - a - 1);
    const auto mac = tessel::crypto::hmac_sha256(s.edge_psk, tessel::crypto::as_bytes(signed_part));
    // Everything after the third colon must equal the lowercase hex digest, so extra characters at
    // the end fail too.
    return token.substr(c + 1) == tessel::crypto::to_hex(mac) && token.substr(b + 1, c - b - 1).size() == 32;
}

}  // namespace

// Each constructor fills one of the three pointers and leaves the others null. The methods pick
// the carrier by testing them in the same order.
PeerStream::PeerStream(tcp::socket s) : plain_(std::make_unique<tcp::socket>(std::move(s))) {}
PeerStream::PeerStream(std::unique_ptr<NodeTls> s) : tls_(std::move(s)) {}
PeerStream::PeerStream(std::unique_ptr<NodeWs> s) : ws_(std::move(s)) {
    // Tunnel bytes need not be valid UTF-8, which text messages require.
    ws_->binary(true);
}

// Returns the TCP socket below every layer, so closing or cancelling it bypasses TLS and
// WebSocket. The WebSocket runs over TLS, hence two steps down.
tcp::socket& PeerStream::socket() {
    if (plain_) return *plain_;
    if (tls_) return tls_->next_layer();
    return ws_->next_layer().next_layer();
}
// Null for a WebSocket carrier as well, although that one runs over TLS; callers use this to
// choose how to end the connection.
NodeTls* PeerStream::tls() {
    return tls_.get();
}
NodeWs* PeerStream::ws() {
    return ws_.get();
}

asio::awaitable<std::size_t> PeerStream::read_some(std::span<std::uint8_t> buf) {
    const auto b = asio::buffer(buf.data(), buf.size());
    error_code ec;
    std::size_t n = 0;
    if (plain_)
        std::tie(ec, n) = co_await plain_->async_read_some(b, tuple_awaitable);
    else if (tls_)
        std::tie(ec, n) = co_await tls_->async_read_some(b, tuple_awaitable);
    else
        std::tie(ec, n) = co_await ws_->async_read_some(b, tuple_awaitable);
    // End of stream and failure both read as 0, so buf must not be empty or a live connection
    // would look finished.
    co_return ec ? 0 : n;
}

// False means the stream ended early, possibly with part of buf filled. An empty buf succeeds
// without reading, which is what a record with a zero length needs.
asio::awaitable<bool> PeerStream::read_exact(std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        const auto n = co_await read_some(buf.subspan(got));
        if (n == 0) co_return false;
        got += n;
    }
    co_return true;
}

// Write errors are dropped; callers notice a lost peer at their next read. On a WebSocket each
// call sends one message. The data is not copied here, so it must stay alive until the await
// finishes.
asio::awaitable<void> PeerStream::write_all(std::span<const std::uint8_t> data) {
    const auto b = asio::buffer(data.data(), data.size());
    if (plain_)
        co_await asio::async_write(*plain_, b, tuple_awaitable);
    else if (tls_)
        co_await asio::async_write(*tls_, b, tuple_awaitable);
    else
        co_await ws_->async_write(b, tuple_awaitable);
}

// Shared between the serving coroutine and waiting_. The stream is borrowed from that coroutine,
// which takes the entry out of the list before it returns and frees the stream.
struct ScriptedNode::Connection {
    PeerStream* stream = nullptr;
    std::optional<NodeClose> close_request;
};

ScriptedNode::ScriptedNode(NodeScript script) : script_(std::move(script)) {
    const auto& pki = Pki::get();
    tls_ = server_tls_context(script_.stranger_cert ? pki.stranger_leaf() : pki.node_leaf());
    acceptor_ = std::make_unique<tcp::acceptor>(rt_.io());
    const tcp::endpoint at(asio::ip::make_address(script_.listen_ip), script_.port);
    acceptor_->open(at.protocol());
    // Lets a new node bind a fixed port while old connections on it are still in TIME_WAIT.
    acceptor_->set_option(tcp::acceptor::reuse_address(true));
    acceptor_->bind(at);
    acceptor_->listen(1024);
    // Read back after binding, because a scripted port of 0 makes the system choose one.
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(rt_.io(), accept_loop(), asio::detached);
}

ScriptedNode::~ScriptedNode() {
    // The accept loop runs on this runtime and uses the acceptor, so the runtime must stop first.
    rt_.shutdown();
    acceptor_.reset();
}

std::string ScriptedNode::address() const {
    return fmt::format("{}:{}", script_.listen_ip, port_);
}

std::vector<Observed> ScriptedNode::observed() const {
    std::lock_guard lock(mu_);
    return observed_;
}

// Counted before the serving coroutine starts, so this can briefly be larger than the number of
// observed entries.
std::size_t ScriptedNode::accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
}

std::size_t ScriptedNode::waiting() const {
    std::lock_guard lock(mu_);
    return waiting_.size();
}

// Blocks until the runtime has run the posted work, which is also what keeps the lambda's
// references to this frame valid. Calling it from the runtime's own thread could therefore hang.
void ScriptedNode::close_waiting(NodeClose how) {
    std::promise<void> done;
    asio::post(rt_.io(), [&] {
        std::vector<std::shared_ptr<Connection>> conns;
        {
            // The list is copied so that the mutex is free while sockets are handled; a serving
            // coroutine needs it to remove its entry.
            std::lock_guard lock(mu_);
            conns = waiting_;
        }
        for (auto& c : conns) {
            // Must be set before the socket is disturbed, because the serving coroutine looks at
            // it as soon as its read fails.
            c->close_request = how;
            auto& sock = c->stream->socket();
            if (how == NodeClose::Reset) {
                // Lingering with a timeout of zero makes the close below send a reset instead of
                // an orderly end.
                const ::linger l{1, 0};
                ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
            }
            if (how == NodeClose::Graceful && c->stream->ws()) {
                // A close frame (code 1000) written under the WebSocket layer, beside its pending
                // read: all the client may see before the node would drop the connection.
                static constexpr std::uint8_t close_frame[] = {0x88, 0x02, 0x03, 0xe8};
                // The write may finish after this lambda has returned, which is why the frame is
                // static.
                asio::async_write(c->stream->ws()->next_layer(), asio::buffer(close_frame),
                                  [](error_code, std::size_t) {});
            } else if (how == NodeClose::Graceful) {
                // Cancelling fails the pending read but leaves the socket open, so a TLS
                // notification can still go out. On a plain carrier the coroutine returns and the
                // socket closes with it.
                sock.cancel();  // the serving coroutine sends the close notification
            } else {
                error_code ec;
                sock.close(ec);
            }
        }
        done.set_value();
    });
    done.get_future().wait();
}

asio::awaitable<void> ScriptedNode::accept_loop() {
    for (;;) {
        auto [ec, sock] = co_await acceptor_->async_accept(tuple_awaitable);
        // Any accept error ends the loop for good, so no further connections are served.
        if (ec) co_return;
        {
            std::lock_guard lock(mu_);
            ++accepted_;
        }
        error_code ignored;
        sock.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(rt_.io(), serve(std::move(sock)), asio::detached);
    }
}

// Owns the connection: each early return destroys the stream and thereby closes the socket,
// leaving the entry with whatever had been recorded up to then.
asio::awaitable<void> ScriptedNode::serve(tcp::socket socket) {
    std::size_t index = 0;
    {
        std::lock_guard lock(mu_);
        index = observed_.size();
        observed_.emplace_back();
    }
    // Looks the entry up by index each time, since another connection's emplace_back may move the
    // elements and leave a reference dangling.
    auto update = [this, index](auto f) {
        std::lock_guard lock(mu_);
        f(observed_[index]);
    };

    if (script_.delay_before_tls.count() > 0) co_await tessel::runtime::sleep_for(script_.delay_before_tls);
    std::unique_ptr<PeerStream> ps;
    if (script_.carrier == CarrierKind::Native) {
        ps = std::make_unique<PeerStream>(std::move(socket));
    } else {
        auto tls = std::make_unique<NodeTls>(std::move(socket), *tls_);
        auto [hs] = co_await tls->async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
        if (hs) co_return;
        const auto alpn = offered_alpn(*tls_);
        update([&](Observed& o) { o.alpn = alpn; });
        if (script_.carrier == CarrierKind::CarrierTls) {
            ps = std::make_unique<PeerStream>(std::move(tls));
        } else {
            beast::flat_buffer buf;
            http::request<http::string_body> req;
            auto [rd, rn] = co_await http::async_read(*tls, buf, req, tuple_awaitable);
            if (rd) co_return;
            const std::string token(req["X-Sync-Token"]);
            // The verdict is just recorded. A bad token doesn't stop the upgrade, so a test has to
            // look at token_ok.
            const bool ok = token_valid(token, script_);
            update([&](Observed& o) {
                o.ws_path = std::string(req.target());
                o.user_agent = std::string(req[http::field::user_agent]);
                o.sync_token = token;
                o.token_ok = ok;
            });
            // A scripted status other than 101 is sent as it stands; with 101 a wrong path gets
            // 404.
            if (script_.upgrade_status != 101 || std::string(req.target()) != script_.ws_path) {
                http::response<http::string_body> res{
                    static_cast<http::status>(script_.upgrade_status == 101 ? 404 : script_.upgrade_status),
                    11};
                res.body() = "no";
                res.prepare_payload();
                co_await http::async_write(*tls, res, tuple_awaitable);
                co_return;
            }
            auto ws = std::make_unique<NodeWs>(std::move(*tls));
            // The request has been read already, so it is passed in; otherwise the accept would
            // wait for a second one.
            auto [acc] = co_await ws->async_accept(req, tuple_awaitable);
            if (acc) co_return;
            ps = std::make_unique<PeerStream>(std::move(ws));
        }
    }

    // Padding records (TLS carrier), then the ClientHello-shaped record with the authentication.
    std::array<std::uint8_t, 5> header{};
    Bytes body;
    for (;;) {
        if (!co_await ps->read_exact(header)) co_return;
        body.assign(be16(header, 3), 0);
        if (!co_await ps->read_exact(body)) co_return;
        if (header[0] == 0x17 && body.size() >= 4 && body[0] == 'A' && body[1] == '2' && body[2] == 'P' &&
            body[3] == 'D') {
            // Counts the record header too, so a padding length of 400 is noted as 405.
            const auto size = body.size() + 5;
            update([&](Observed& o) { o.padding_records.push_back(size); });
            continue;
        }
        break;
    }
    const auto ac2 = header[0] == 0x16 ? auth_extension(body) : std::nullopt;
    const bool auth = ac2 && auth_valid(*ac2, script_);
    // hello_seen means that a first record other than padding arrived, even one of the wrong type;
    // auth_ok tells whether it was accepted.
    update([&](Observed& o) {
        o.hello_seen = true;
        o.auth_ok = auth;
    });
    if (!auth) co_return;

    if (script_.delay_before_hello.count() > 0)
        co_await tessel::runtime::sleep_for(script_.delay_before_hello);
    Bytes hello(5 + script_.server_hello_body);
    hello[0] = 0x16;
    hello[1] = 0x03;
    hello[2] = 0x03;
    hello[3] = static_cast<std::uint8_t>(script_.server_hello_body >> 8);
    hello[4] = static_cast<std::uint8_t>(script_.server_hello_body);
    tessel::crypto::random_fill(std::span(hello).subspan(5));
    // The header keeps promising the full length while fewer bytes follow: 300 announced and 100
    // sent makes 105 bytes on the wire. Over TLS the close notification follows, so the client
    // sees an orderly end in mid-record.
    if (script_.hello_body_sent) {
        hello.resize(5 + *script_.hello_body_sent);
        co_await ps->write_all(hello);
        if (auto* tls = ps->tls()) co_await tls->async_shutdown(tuple_awaitable);
        co_return;
    }
    co_await ps->write_all(hello);

    // Wait for the target hello, unless the test ends the idle connection first.
    auto conn = std::make_shared<Connection>();
    conn->stream = ps.get();
    {
        // Happens after the hello is written, so a client can have the hello slightly before
        // waiting() counts the connection.
        std::lock_guard lock(mu_);
        waiting_.push_back(conn);
    }
    const bool got_header = co_await ps->read_exact(header);
    {
        std::lock_guard lock(mu_);
        // Removed whatever the read gave, so close_waiting can't reach a connection that has moved
        // on or is about to be freed.
        std::erase(waiting_, conn);
    }
    if (!got_header) {
        if (conn->close_request == NodeClose::Graceful && ps->tls())
            co_await ps->tls()->async_shutdown(tuple_awaitable);
        // A WebSocket close waits for the client here; everything else has closed already.
        co_return;
    }
    body.assign(be16(header, 3), 0);
    if (header[0] != 0x17 || !co_await ps->read_exact(body)) co_return;
    // AT2: tag, version, client id, host, port, initial data.
    if (body.size() < 27 || body[0] != 'A' || body[1] != 'T' || body[2] != '2' || body[4] != 2) co_return;
    // The 5 bytes of tag and version and the 16-byte client id put the host length at 21 and the
    // host at 23.
    const auto host_len = be16(body, 21);
    if (body.size() < 27u + host_len) co_return;
    const std::string host(body.begin() + 23, body.begin() + 23 + host_len);
    // The fields after the host shift with its length: a host of 3 bytes puts the port at 26 and
    // the data length at 28.
    const auto port = be16(body, 23 + host_len);
    const auto data_len = be16(body, 25 + host_len);
    const Bytes initial(body.begin() + 27 + host_len, body.begin() + 27 + host_len + data_len);
    update([&](Observed& o) {
        o.target_seen = true;
        o.target_host = host;
        o.target_port = port;
        o.initial = initial;
    });

    if (script_.relay_to) {
        co_await relay(*ps, initial);
        co_return;
    }

    // Echo: the initial data first, then everything that follows, until the client ends.
    co_await ps->write_all(initial);
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        const auto n = co_await ps->read_some(buf);
        if (n == 0) break;
        co_await ps->write_all(std::span(buf).first(n));
    }
    // The client has finished, so each carrier now ends in its own way. The plain one shuts its
    // sending side, which lets the echoed bytes go out before the end of stream.
    if (auto* tls = ps->tls()) {
        co_await tls->async_shutdown(tuple_awaitable);
    } else if (auto* ws = ps->ws()) {
        co_await ws->async_close(beast::websocket::close_code::normal, tuple_awaitable);
    } else {
        error_code ec;
        ps->socket().shutdown(tcp::socket::shutdown_send, ec);
        co_await ps->read_some(buf);
    }
}

namespace {

asio::awaitable<void> carrier_to_target(PeerStream& carrier, tcp::socket& target) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        const auto n = co_await carrier.read_some(buf);
        if (n == 0) break;
        auto [ec, w] = co_await asio::async_write(target, asio::buffer(buf.data(), n), tuple_awaitable);
        if (ec) break;
    }
    error_code ignored;
    // Passes the client's end on as a half-close, so the target can still send the rest of its
    // answer.
    target.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> target_to_carrier(PeerStream& carrier, tcp::socket& target) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        auto [ec, n] = co_await target.async_read_some(asio::buffer(buf), tuple_awaitable);
        if (ec || n == 0) break;
        co_await carrier.write_all(std::span(buf).first(n));
    }
    // The target is done: so is the connection.
    error_code ignored;
    // Closes beneath TLS or WebSocket, without their closing messages. This also fails the read
    // pending in carrier_to_target, so that direction stops as well.
    carrier.socket().close(ignored);
}

}  // namespace

// Takes the initial data by value, so the coroutine holds its own copy across the awaits. The
// carrier is a reference and must outlive the call; serve keeps it alive by awaiting this.
asio::awaitable<void> ScriptedNode::relay(PeerStream& carrier, Bytes initial) {
    tcp::socket target(co_await asio::this_coro::executor);
    auto [ec] = co_await target.async_connect(*script_.relay_to, tuple_awaitable);
    if (ec) co_return;
    // Sent before the two directions start, so it reaches the target ahead of later carrier data.
    if (!initial.empty()) co_await asio::async_write(target, asio::buffer(initial), tuple_awaitable);
    // Neither coroutine runs until it is awaited. Both refer to the local target socket, so they
    // have to finish before this function returns.
    auto up = carrier_to_target(carrier, target);
    auto down = target_to_carrier(carrier, target);
    auto both = tessel::runtime::all_of(std::move(up), std::move(down));
    co_await std::move(both);
}

}  // namespace ovra2_test
