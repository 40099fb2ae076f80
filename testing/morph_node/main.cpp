// morph_node: a Morph node for tests and benchmarks. TLS with the given certificate, the
// WebSocket upgrade on the API path with the sealed first flight as the offered subprotocol,
// the flight opened with the static private key (timestamp, auth id and replays checked), the
// onward TCP connect, then sealed frames both ways. Fault switches make it misbehave on purpose.
//
//   morph_node --cert C --key K --static-key HEX [--listen 127.0.0.1:0] [--auth-id N]
//              [--api-path /api/v3/sync] [--threads N] [--max-skew-s 120]
//              [--wrong-static-key] [--tamper-frame N] [--stall tls|upgrade] [--drop-idle-ms N]
//
// Prints "morph_node listening on <ip>:<port>" once it accepts connections.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "crypto/aead.hpp"
#include "crypto/x25519.hpp"
#include "first_flight.hpp"
#include "runtime/race.hpp"
#include "support/accept_everywhere.hpp"
#include "support/peer_tls.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace crypto = tessel::crypto;
using tcp = asio::ip::tcp;
using TlsStream = testing_support::PeerTls;
using WsStream = websocket::stream<TlsStream, false>;
using namespace morph_node;

namespace {

// Makes each co_await hand back its error code in a tuple instead of throwing, so the coroutines
// below can end one connection quietly on a network error.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Most plaintext bytes put in one server frame. The sealed message is larger by the AEAD tag, 16
// bytes for ChaCha20-Poly1305, so at most 32784 bytes.
constexpr std::size_t kFramePlain = 32768;

// Where serve goes silent: Tls stops before the handshake, Upgrade after the HTTP request has been
// read but before it is checked or answered.
enum class Stall { None, Tls, Upgrade };

struct Options {
    std::string listen = "127.0.0.1:0";
    std::string cert;
    std::string key;
    crypto::X25519Key static_private{};
    bool have_static = false;
    std::optional<std::uint32_t> auth_id;
    std::string api_path = "/api/v3/sync";
    // hardware_concurrency may return 0 when the count is unknown; the max turns that into 2.
    unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    std::chrono::seconds max_skew{120};
    bool wrong_static_key = false;
    std::uint64_t tamper_frame = 0;  // 1-based number of the server frame to corrupt; 0: none
    Stall stall = Stall::None;
    // Zero turns the timer off. It covers the wait from the end of the handshake to a complete
    // request, not an established tunnel.
    std::chrono::milliseconds drop_idle{0};
};

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "morph_node: %s\n", why.c_str());
    std::exit(2);
}

// Each byte comes from two digits, high one first: "a5" gives 10 << 4 | 5 = 165. A bad digit
// returns false with the earlier bytes of out already overwritten, so out is usable only after
// true.
bool decode_hex32(std::string_view hex, crypto::X25519Key& out) {
    if (hex.size() != 64) return false;
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < 32; ++i) {
        const int h = nib(hex[2 * i]), l = nib(hex[2 * i + 1]);
        if (h < 0 || l < 0) return false;
        out[i] = static_cast<std::uint8_t>(h << 4 | l);
    }
    return true;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Advances i past the argument it returns, so the loop does not take an option's value for
        // the next option. Call it once per option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage("missing value for " + a);
            return argv[++i];
        };
        if (a == "--listen")
            o.listen = value();
        else if (a == "--cert")
            o.cert = value();
        else if (a == "--key")
            o.key = value();
        else if (a == "--static-key") {
            if (!decode_hex32(value(), o.static_private)) usage("--static-key takes 64 hex digits");
            o.have_static = true;
        } else if (a == "--auth-id")
            o.auth_id = static_cast<std::uint32_t>(std::stoul(value()));
        else if (a == "--api-path")
            o.api_path = value();
        else if (a == "--threads")
            o.threads = static_cast<unsigned>(std::stoul(value()));
        else if (a == "--max-skew-s")
            o.max_skew = std::chrono::seconds(std::stol(value()));
        else if (a == "--wrong-static-key")
            o.wrong_static_key = true;
        else if (a == "--tamper-frame")
            o.tamper_frame = std::stoull(value());
        else if (a == "--drop-idle-ms")
            o.drop_idle = std::chrono::milliseconds(std::stol(value()));
        else if (a == "--stall") {
            const std::string v = value();
            if (v == "tls")
                o.stall = Stall::Tls;
            else if (v == "upgrade")
                o.stall = Stall::Upgrade;
            else
                usage("--stall takes tls or upgrade");
        } else
            usage("unknown option " + a);
    }
    if (o.cert.empty() || o.key.empty() || !o.have_static)
        usage("--cert, --key and --static-key are required");
    // The fault: a node that does not hold the key the client was given.
    if (o.wrong_static_key) o.static_private = crypto::x25519_generate_private();
    return o;
}

// First flights seen within twice the allowed skew; a flight outside the skew is refused anyway.
class ReplayCache {
  public:
    explicit ReplayCache(std::chrono::seconds window) : window_(window) {}
    // False when this ephemeral key was seen already.
    bool insert(const crypto::X25519Key& e) {
        // The steady clock measures age here, so setting the system time neither expires entries
        // early nor keeps them longer.
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mu_);
        // Expired entries are dropped on every insert, which bounds the map without a timer at the
        // price of a full walk under the lock.
        for (auto it = seen_.begin(); it != seen_.end();)
            it = now - it->second > 2 * window_ ? seen_.erase(it) : std::next(it);
        // emplace leaves an existing entry alone, so a replay returns false and does not extend
        // the first sighting's lifetime.
        return seen_.emplace(e, now).second;
    }

  private:
    std::chrono::seconds window_;
    std::mutex mu_;
    std::map<crypto::X25519Key, std::chrono::steady_clock::time_point> seen_;
};

// State shared by all connections through one shared_ptr. main finishes tls and path_base before
// accepting; after that replays is the member that serve changes, under its own lock.
struct Node {
    explicit Node(Options o) : opt(std::move(o)) {}
    // Must stay declared before replays, whose initializer reads opt.max_skew: members are
    // initialized in declaration order.
    Options opt;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    ReplayCache replays{opt.max_skew};
    std::string path_base;
};

// Accepts path_base, a slash and 16 lowercase hex digits, ignoring any query. With the default
// base of 12 characters the path must be exactly 29 long.
bool path_ok(const Node& node, std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    // The length test comes first, so the index and substr below stay within the path.
    if (path.size() != node.path_base.size() + 17 || !path.starts_with(node.path_base)) return false;
    if (path[node.path_base.size()] != '/') return false;
    for (char c : path.substr(node.path_base.size() + 1))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Keeps a connection open, sending nothing, until the peer goes.
template <class Stream>
asio::awaitable<void> hold(Stream& s) {
    // What the peer sends is read and thrown away, because a pending read is how its close or
    // reset gets noticed.
    std::array<char, 512> sink;
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), kTuple);
        if (ec) co_return;
    }
}

// Answers over plain HTTP, so it can be used only until the stream is moved into a WebSocket.
// Callers return right after it, which drops the connection.
asio::awaitable<void> refuse(TlsStream& tls, http::status status, std::string reason) {
    std::fprintf(stderr, "morph_node: refused: %s\n", reason.c_str());
    http::response<http::string_body> res{status, 11};
    res.set(http::field::server, "morph_node");
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(false);
    res.body() = std::move(reason);
    // Sets Content-Length from the body, so it has to follow the body assignment.
    res.prepare_payload();
    co_await http::async_write(tls, res, kTuple);
}

asio::awaitable<std::optional<tcp::socket>> connect_onward(const Flight& f) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    const std::string port = std::to_string(f.port);
    // Address literals and names take the same route through the resolver. async_connect then
    // tries the results in turn, and any failure becomes nullopt, which serve reports as 502.
    auto [rec, results] = co_await resolver.async_resolve(f.host, port, kTuple);
    if (rec) co_return std::nullopt;
    tcp::socket sock(ex);
    auto [cec, ep] = co_await asio::async_connect(sock, results, kTuple);
    if (cec) co_return std::nullopt;
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    co_return std::move(sock);
}

// Opens each client message in place and writes the plaintext to the target before reading the
// next one, so a slow target slows the client down. Frames carry no counter: both ends count
// messages, which works because the transport keeps them in order.
asio::awaitable<void> client_to_target(WsStream& ws, tcp::socket& target, const Keys& keys) {
    auto aead = crypto::Aead::create(crypto::AeadAlgorithm::ChaCha20Poly1305, keys.c2s_key);
    beast::flat_buffer msg;
    std::uint64_t counter = 1;  // 0 sealed the first flight
    bool clean = false;
    for (;;) {
        // async_read appends to the buffer, so the previous message has to be cleared or the two
        // would be opened as one.
        msg.clear();
        auto [ec, n] = co_await ws.async_read(msg, kTuple);
        if (ec) {
            clean = ec == websocket::error::closed;
            break;
        }
        auto data = msg.data();
        auto* p = static_cast<std::uint8_t*>(data.data());
        // A message shorter than the tag would make len wrap around. One of exactly the tag size
        // is allowed and carries zero plaintext bytes.
        if (!ws.got_binary() || data.size() < crypto::aead_tag_size) break;
        const std::size_t len = data.size() - crypto::aead_tag_size;
        if (!aead->open_into(nonce_for(keys.c2s_nonce, counter++), ByteView(p, data.size()), {},
                             std::span(p, len))) {
            std::fprintf(stderr, "morph_node: client frame does not open\n");
            break;
        }
        auto [wec, w] = co_await asio::async_write(target, asio::buffer(p, len), kTuple);
        if (wec) break;
    }
    boost::system::error_code ignored;
    // After a proper WebSocket close the target just sees the end of input and may finish its
    // reply. Any other ending closes the socket, which also makes the pending read in
    // target_to_client fail, so that both directions end.
    if (clean)
        target.shutdown(tcp::socket::shutdown_send, ignored);
    else
        target.close(ignored);
}

asio::awaitable<void> target_to_client(WsStream& ws, tcp::socket& target, const Keys& keys,
                                       std::uint64_t tamper) {
    auto aead = crypto::Aead::create(crypto::AeadAlgorithm::ChaCha20Poly1305, keys.s2c_key);
    // The extra space lets seal_into work in place: n bytes of plaintext become n bytes plus the
    // tag in the same buffer.
    std::vector<std::uint8_t> buf(kFramePlain + crypto::aead_tag_size);
    std::uint64_t counter = 0;
    for (;;) {
        auto [ec, n] = co_await target.async_read_some(asio::buffer(buf.data(), kFramePlain), kTuple);
        if (ec) break;
        if (!aead->seal_into(nonce_for(keys.s2c_nonce, counter), ByteView(buf.data(), n), {},
                             std::span(buf.data(), n + crypto::aead_tag_size)))
            break;
        ++counter;
        // counter has already moved on, so it is the 1-based number of this frame: with tamper 3,
        // the frame sealed under nonce counter 2 is changed. It is at least 1 here, so a tamper of
        // 0 matches nothing. The flip follows sealing, so the client's tag check must fail.
        if (counter == tamper) buf[n / 2] ^= 0x01;
        auto [wec, w] = co_await ws.async_write(asio::buffer(buf.data(), n + crypto::aead_tag_size), kTuple);
        // The WebSocket is already closed or broken at this point, so the closing handshake below
        // is skipped.
        if (wec) co_return;
    }
    co_await ws.async_close(websocket::close_code::normal, kTuple);
}

// Options are set before async_accept because the decorator runs while the response is built. The
// offered subprotocol is echoed whole, since a client that offered one expects the server to
// select it. Failure throws, and the completion handler in main swallows the exception, ending
// this connection alone.
asio::awaitable<void> accept_ws(WsStream& ws, const http::request<http::empty_body>& req,
                                std::string protocol) {
    ws.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& res) {
        res.set(http::field::server, "morph_node");
        res.set(http::field::sec_websocket_protocol, protocol);
    }));
    // A client message above 1 MiB fails the read, which ends the tunnel.
    ws.read_message_max(1 << 20);
    ws.auto_fragment(false);
    // Sealed bytes are not valid UTF-8 in general, so they cannot travel as text messages.
    ws.binary(true);
    auto [ec] = co_await ws.async_accept(req, kTuple);
    if (ec) throw boost::system::system_error(ec);
}

// The wrong-key fault: accept anyway and send a frame only the real key holder could not have
// made; the client must refuse it.
asio::awaitable<void> pretend(TlsStream tls, http::request<http::empty_body> req, std::string protocol,
                              Keys keys) {
    WsStream ws(std::move(tls));
    co_await accept_ws(ws, req, protocol);
    const std::string hello = "morph_node";
    // Uses counter 0, as target_to_client does for its first frame, so the key is what makes the
    // client's check fail and not the nonce.
    auto sealed = crypto::aead_seal(crypto::AeadAlgorithm::ChaCha20Poly1305, keys.s2c_key,
                                    nonce_for(keys.s2c_nonce, 0), crypto::as_bytes(hello));
    if (auto [wec, w] = co_await ws.async_write(asio::buffer(*sealed), kTuple); wec) co_return;
    beast::flat_buffer sink;
    for (;;) {
        sink.clear();
        auto [ec, n] = co_await ws.async_read(sink, kTuple);
        if (ec) co_return;
    }
}

// Runs one connection from the accepted socket to the end of the tunnel. Every check, and the
// onward connect, comes before the WebSocket upgrade, because until then a refusal can still be an
// ordinary HTTP status.
asio::awaitable<void> serve(tcp::socket sock, std::shared_ptr<Node> node) {
    const Options& opt = node->opt;
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    if (opt.stall == Stall::Tls) {
        co_await hold(sock);
        co_return;
    }
    TlsStream tls(std::move(sock), node->tls);
    if (auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple); ec) co_return;

    beast::flat_buffer buf;
    http::request_parser<http::empty_body> parser;
    // The sealed flight, including its initial data, travels in a request header, so headers need
    // generous room. A larger one fails the read and the connection is dropped without an answer.
    parser.header_limit(16384);
    asio::steady_timer idle(co_await asio::this_coro::executor);
    if (opt.drop_idle.count() > 0) {
        // A real node does not keep silent connections around for long.
        idle.expires_after(opt.drop_idle);
        // Closing the socket under the pending read makes that read fail, and serve returns
        // through its error check. A cancelled timer arrives with an error code and does nothing.
        idle.async_wait([&tls](boost::system::error_code ec) {
            boost::system::error_code ignore;
            if (!ec) tls.lowest_layer().close(ignore);
        });
    }
    auto [rec, rn] = co_await http::async_read(tls, buf, parser, kTuple);
    idle.cancel();
    if (rec) co_return;
    http::request<http::empty_body> req = parser.release();
    if (opt.stall == Stall::Upgrade) {
        co_await hold(tls);
        co_return;
    }
    const auto target_sv = req.target();
    if (!path_ok(*node, std::string_view(target_sv.data(), target_sv.size()))) {
        co_await refuse(tls, http::status::not_found, "not found");
        co_return;
    }
    if (!websocket::is_upgrade(req)) {
        co_await refuse(tls, http::status::bad_request, "not a websocket upgrade");
        co_return;
    }
    const auto proto_sv = req[http::field::sec_websocket_protocol];
    // An owned copy, because the header view points into req, which is moved away when pretend is
    // called.
    const std::string protocol(proto_sv.data(), proto_sv.size());

    std::string why;
    std::optional<Keys> keys_any;
    auto flight = open_flight(protocol, opt.static_private, why, keys_any);
    if (!flight) {
        // keys_any is empty when not even the ephemeral key could be read; such a flight gets the
        // normal 403 in this mode too.
        if (opt.wrong_static_key && keys_any) {
            co_await pretend(std::move(tls), std::move(req), protocol, *keys_any);
            co_return;
        }
        co_await refuse(tls, http::status::forbidden, why);
        co_return;
    }
    if (opt.auth_id && *opt.auth_id != flight->auth_id) {
        co_await refuse(tls, http::status::forbidden, "bad auth id");
        co_return;
    }
    const auto now = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // The skew counts in both directions: with 120 s allowed and now at 1000, stamps from 880 to
    // 1120 pass and 879 is refused.
    if (std::llabs(now - static_cast<std::int64_t>(flight->timestamp)) > opt.max_skew.count()) {
        co_await refuse(tls, http::status::forbidden, "stale first flight");
        co_return;
    }
    // Comes after the other checks, so refused flights take no room in the cache. The key is spent
    // from here on: if the connect below fails, sending the same flight again is refused as a
    // replay.
    if (!node->replays.insert(flight->ephemeral)) {
        co_await refuse(tls, http::status::forbidden, "replayed first flight");
        co_return;
    }

    auto target = co_await connect_onward(*flight);
    if (!target) {
        co_await refuse(tls, http::status::bad_gateway, "target unreachable");
        co_return;
    }
    // Written before client_to_target starts, so these bytes reach the target ahead of anything
    // from later frames.
    if (!flight->initial.empty()) {
        auto [wec, w] = co_await asio::async_write(*target, asio::buffer(flight->initial), kTuple);
        if (wec) co_return;
    }
    WsStream ws(std::move(tls));
    co_await accept_ws(ws, req, protocol);
    // An awaitable does not start until it is awaited, so these two lines run nothing yet. Both
    // tasks hold references to ws, the target and the keys, which live in this coroutine's frame
    // and must outlast them.
    auto up = client_to_target(ws, *target, flight->keys);
    auto down = target_to_client(ws, *target, flight->keys, opt.tamper_frame);
    auto both = tessel::runtime::all_of(std::move(up), std::move(down));
    co_await std::move(both);
}

using Workers = std::vector<std::unique_ptr<asio::io_context>>;

}  // namespace

int main(int argc, char** argv) {
    auto node = std::make_shared<Node>(parse(argc, argv));
    // path_ok compares without the query, so the configured path loses its own as well.
    node->path_base = node->opt.api_path.substr(0, node->opt.api_path.find('?'));
    try {
        node->tls.use_certificate_chain_file(node->opt.cert);
        node->tls.use_private_key_file(node->opt.key, asio::ssl::context::pem);
    } catch (const std::exception& e) {
        usage(std::string("certificate: ") + e.what());
    }
    // ALPN's wire form, a length byte and then the name. It is static because the selected pointer
    // may refer to this array after the callback returns, and because a lambda passed as a C
    // callback cannot capture.
    static constexpr unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_select_cb(
        node->tls.native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned int inlen, void*) -> int {
            unsigned char* sel = nullptr;
            if (SSL_select_next_proto(&sel, outlen, http11, sizeof http11, in, inlen) !=
                OPENSSL_NPN_NEGOTIATED)
                return SSL_TLSEXT_ERR_NOACK;
            *out = sel;
            return SSL_TLSEXT_ERR_OK;
        },
        nullptr);

    // Splits at the last colon, since an IPv6 address contains colons itself.
    const auto colon = node->opt.listen.rfind(':');
    if (colon == std::string::npos) usage("--listen takes ip:port");
    const auto address = asio::ip::make_address(node->opt.listen.substr(0, colon));
    const auto port = static_cast<unsigned short>(std::stoul(node->opt.listen.substr(colon + 1)));

    // One context per thread: a shared one wakes another thread for nearly every completion.
    Workers contexts;
    // Each context is run by one thread, so the handlers of a connection never run in parallel and
    // its coroutines need no strand or lock.
    for (unsigned i = 0; i < std::max(1u, node->opt.threads); ++i)
        contexts.push_back(std::make_unique<asio::io_context>(1));
    asio::io_context& io = *contexts.front();
    tcp::acceptor acceptor(io, tcp::endpoint(address, port));
    acceptor.listen(1024);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code, int) {
        for (auto& c : contexts) c->stop();
    });
    // Read back from the socket because port 0 lets the system choose. The acceptor is listening
    // already, and endl flushes, so whoever waits for this line can connect at once.
    const auto local = acceptor.local_endpoint();
    std::cout << "morph_node listening on " << local.address().to_string() << ":" << local.port()
              << std::endl;

    std::vector<asio::io_context*> each;
    for (auto& c : contexts) each.push_back(c.get());
    testing_support::accept_everywhere(std::move(acceptor), each, [node](tcp::socket sock) {
        // Taken before sock is moved in the next call, whose arguments may be evaluated in any
        // order.
        auto ex = sock.get_executor();
        asio::co_spawn(ex, serve(std::move(sock), node), [](std::exception_ptr) {});
    });
    // Without a guard, run() would return as soon as a context had nothing to do, and its thread
    // would be gone before the first connection. With them, the loops last until the signal
    // handler stops the contexts.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (auto& c : contexts) guards.emplace_back(c->get_executor());
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < contexts.size(); ++i)
        workers.emplace_back([c = contexts[i].get()] { c->run(); });
    io.run();
    for (auto& c : contexts) c->stop();
    // The threads must be joined before the contexts they run are destroyed at the end of main.
    for (auto& t : workers)
        t.join();
    return 0;
}
