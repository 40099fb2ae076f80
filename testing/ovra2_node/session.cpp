/*
 * Takes an accepted connection through the server side of the protocol up to the relay.
 * open_carrier turns the socket into a plain, TLS or WebSocket carrier, and from then on
 * serve_connection sees only the Carrier interface. It reads the client hello, checks it, answers
 * with the server hello and waits for the target hello, each read under a time limit. Input does
 * the record reading and may hold bytes that arrived early, so they have to be taken from it
 * before the relay or the UDP path reads the carrier directly.
 */
#include "ovra2_node/session.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ovra2_node/internal.hpp"
#include "ovra2_node/relay.hpp"
#include "ovra2_node/uot.hpp"
#include "runtime/timeout.hpp"

namespace ovra2_node {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using tessel::ErrorKind;
using tessel::fail;
using tessel::IoError;
using tessel::runtime::with_timeout;

// Bounds the TLS handshake, the WebSocket accept and the sending of a refusal, each on its own.
constexpr auto kHandshakeLimit = 10s;
// Applies to the upgrade request and then afresh to the client hello, where it covers all padding
// records together.
constexpr auto kHelloLimit = 30s;
// Clients keep authenticated streams in a pool for up to 70 s before using them.
constexpr auto kTargetHelloLimit = 180s;
// Name lookup and connecting share this time, whatever number of addresses is tried.
constexpr auto kConnectLimit = 10s;
constexpr std::size_t kMaxPaddingRecords = 64;
// The least space fill offers to a read, so a small record and what follows it can arrive in one
// call.
constexpr std::size_t kReadChunk = 16 * 1024;

void note(const StreamListener& l, const std::string& peer, std::string_view what) {
    if (l.node->options.verbose)
        fmt::print(stderr, "[ovra2_node] {} {} {}: {}\n", carrier_name(l.kind), l.name, peer, what);
}

std::string peer_text(const tcp::socket& s) {
    boost::system::error_code ec;
    auto ep = s.remote_endpoint(ec);
    if (ec) return "?";
    return ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                : fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Errors are ignored, as the connection works without these options. Keepalive probes start after
// 30 s of silence and repeat every 10 s, which uncovers vanished peers while a stream sits idle.
void set_socket_options(tcp::socket& s) {
    boost::system::error_code ec;
    s.set_option(tcp::no_delay(true), ec);
    s.set_option(asio::socket_base::keep_alive(true), ec);
    int idle = 30, interval = 10;
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

// Reads records and keeps whatever arrives after them for the relay.
class Input {
  public:
    // The carrier is held by reference and must outlive this object. In buf_, the bytes before
    // pos_ are consumed and those from pos_ on are still unread.
    explicit Input(Carrier& c) : c_(c) {}

    asio::awaitable<Result<std::pair<RecordHeader, Bytes>>> record() {
        // Two stages, because the length of the body is known only once the header has been
        // parsed. A carrier that ends within a record gives "early eof", as does one that ends
        // before it.
        if (auto s = co_await fill(record_header_size); !s) co_return fail(s.error());
        auto header = parse_record_header(view(record_header_size));
        if (!header) co_return fail(header.error());
        auto total = record_header_size + header->length;
        if (auto s = co_await fill(total); !s) co_return fail(s.error());
        // The view is taken only now because fill may have moved the buffer, which would leave an
        // earlier one dangling. The body is copied out for the same reason.
        auto all = view(total);
        Bytes body(all.begin() + record_header_size, all.end());
        pos_ += total;
        co_return std::pair{*header, std::move(body)};
    }

    // To be called after the last record: it hands over the unread bytes and leaves the buffer
    // empty.
    Bytes take_rest() {
        Bytes rest(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.end());
        buf_.clear();
        pos_ = 0;
        return rest;
    }

  private:
    ByteView view(std::size_t n) const { return ByteView(buf_).subspan(pos_, n); }

    asio::awaitable<Status> fill(std::size_t n) {
        while (buf_.size() - pos_ < n) {
            // Dropping the consumed bytes first makes the buffer size equal to the unread count,
            // which is below n here. Without it, n - old below could wrap around: 60 wanted with
            // 120 in the buffer, 100 of them consumed.
            if (pos_ > 0) {
                buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
                pos_ = 0;
            }
            auto old = buf_.size();
            // Grows by the missing bytes but at least by a chunk: with 100 of 157 bytes present,
            // 16384 are added and not 57. What arrives beyond n stays for later.
            buf_.resize(old + std::max(kReadChunk, n - old));
            std::span<std::uint8_t> tail = std::span(buf_).subspan(old);
            auto got = co_await c_.read_some(tail);
            // Cuts the buffer back to what really arrived, on an error too, so no filler bytes are
            // taken for input.
            buf_.resize(old + (got ? *got : 0));
            if (!got) co_return fail(got.error());
            if (*got == 0) co_return fail(ErrorKind::UnexpectedEof, "early eof");
        }
        co_return Status{};
    }

    Carrier& c_;
    Bytes buf_;
    std::size_t pos_ = 0;
};

// Reads and discards without ever answering, until the client closes or the connection fails. The
// reading goes on so that the client's writes do not stall on a full window.
asio::awaitable<void> hold_silently(tcp::socket s) {
    std::array<std::uint8_t, 4096> buf;
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
        if (ec) co_return;
    }
}

void tally_tls(StreamCounters& c, TlsStream& tls) {
    SSL* ssl = tls.native_handle();
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    c.tally("sni", sni ? sni : "(none)");
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    // OpenSSL does not call alpn_select for a client that sends no ALPN extension, so that case is
    // counted here.
    if (len == 0) c.tally("alpn", "(none)");
}

asio::awaitable<Status> tls_handshake(StreamListener& l, TlsStream& tls) {
    auto hs = tls.async_handshake(asio::ssl::stream_base::server, use_tuple);
    // with_timeout gives an outer result that is empty on a timeout and otherwise holds what the
    // operation gave, so both levels have to be checked. The same pattern recurs below.
    auto done = co_await with_timeout(std::move(hs), kHandshakeLimit);
    if (!done) co_return fail(ErrorKind::TimedOut, "tls handshake timed out");
    if (auto [ec] = *done; ec) co_return fail(ErrorKind::Other, "tls handshake: " + ec.message());
    tally_tls(*l.counters, tls);
    co_return Status{};
}

asio::awaitable<Result<std::unique_ptr<Carrier>>> accept_websocket(StreamListener& l,
                                                                   std::unique_ptr<TlsStream> tls) {
    // The request is read as plain HTTP before any WebSocket stream exists, so a refusal can still
    // be an ordinary HTTP response.
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto rd = http::async_read(*tls, buf, req, use_tuple);
    auto got = co_await with_timeout(std::move(rd), kHelloLimit);
    if (!got) co_return fail(ErrorKind::TimedOut, "no upgrade request");
    if (auto [ec, n] = *got; ec) co_return fail(ErrorKind::InvalidData, "upgrade request: " + ec.message());

    auto field = [&](std::string_view name) {
        auto v = req[beast::string_view(name.data(), name.size())];
        return std::string(v.data(), v.size());
    };
    auto target = std::string(req.target().data(), req.target().size());
    // The query is cut off before comparing: /api/sync?a=1 becomes /api/sync. Without a question
    // mark the whole target is kept.
    auto path = target.substr(0, target.find('?'));
    // Counted before the checks, so refused requests show up as well; a missing header counts as
    // an empty name.
    l.counters->tally("user_agents", field("User-Agent"));

    std::optional<http::status> refuse;
    std::string why;
    const auto& opt = l.node->options;
    // The first failing check decides the status: 400 if it is no upgrade, 404 for another path,
    // 403 for a token that does not verify.
    if (!websocket::is_upgrade(req)) {
        refuse = http::status::bad_request;
        why = "not a websocket upgrade";
    } else if (path != opt.ws_path) {
        refuse = http::status::not_found;
        why = "upgrade on " + path;
    } else if (auto token = verify_sync_token(field("X-Sync-Token"), opt.edge_psk, unix_now_seconds(),
                                              opt.max_skew_seconds);
               !token) {
        refuse = http::status::forbidden;
        why = token.error().text;
    }
    if (refuse) {
        bump(l.counters->ws_rejected);
        http::response<http::string_body> res{*refuse, req.version()};
        res.set(http::field::content_type, "text/plain");
        res.keep_alive(false);
        // The client gets only the standard phrase of the status, such as "Forbidden"; the reason
        // in why goes to the caller for the log.
        res.body() = std::string(http::obsolete_reason(*refuse));
        res.prepare_payload();
        auto wr = http::async_write(*tls, res, use_tuple);
        co_await with_timeout(std::move(wr), kHandshakeLimit);
        co_return fail(ErrorKind::PermissionDenied, why);
    }
    // A client sends nothing after the request until it has the 101.
    if (buf.size() != 0) co_return fail(ErrorKind::InvalidData, "bytes after the upgrade request");

    auto ws = std::make_unique<WsStream>(std::move(*tls));
    ws->binary(true);
    ws->auto_fragment(false);
    ws->read_message_max(1 << 20);
    // The idle timeout and the pings are switched off because a pooled stream may rightly stay
    // silent for long. The limits in serve_connection bound the wait for the target hello.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kHandshakeLimit;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws->set_option(limits);
    // Accepts with the request read above; without it the stream would wait for a second one.
    auto acc = ws->async_accept(req, use_tuple);
    auto accepted = co_await with_timeout(std::move(acc), kHandshakeLimit);
    if (!accepted) co_return fail(ErrorKind::TimedOut, "websocket accept timed out");
    if (auto [ec] = *accepted; ec) co_return fail(ErrorKind::Other, "websocket accept: " + ec.message());
    co_return make_ws_carrier(std::move(ws));
}

asio::awaitable<Result<std::unique_ptr<Carrier>>> open_carrier(StreamListener& l, tcp::socket socket) {
    if (l.kind == CarrierKind::Native) co_return make_plain_carrier(std::move(socket));
    // l.tls is set for each listener that is not Native, as start_node fails otherwise.
    auto tls = std::make_unique<TlsStream>(std::move(socket), *l.tls);
    if (auto hs = co_await tls_handshake(l, *tls); !hs) co_return fail(hs.error());
    if (l.kind == CarrierKind::Tls) co_return make_tls_carrier(std::move(tls));
    co_return co_await accept_websocket(l, std::move(tls));
}

asio::awaitable<Result<ClientHello>> read_client_hello(Input& in, StreamCounters& c) {
    // Runs up to 65 times, so 64 padding records and then the hello still pass, while a 65th
    // padding record ends in the error below.
    for (std::size_t i = 0; i <= kMaxPaddingRecords; ++i) {
        auto rec = co_await in.record();
        if (!rec) co_return fail(rec.error());
        auto& [header, body] = *rec;
        if (header.type == record_type_data && is_padding_body(body)) {
            bump(c.padding_records);
            continue;
        }
        // A data record that is not padding lands here too: nothing but padding may come before
        // the hello.
        if (header.type != record_type_handshake)
            co_return fail(ErrorKind::InvalidData, "expected a client hello record");
        co_return parse_client_hello(body);
    }
    co_return fail(ErrorKind::InvalidData, "too many padding records");
}

asio::awaitable<Result<TargetHello>> read_target_hello(Input& in) {
    auto rec = co_await in.record();
    if (!rec) co_return fail(rec.error());
    if (rec->first.type != record_type_data)
        co_return fail(ErrorKind::InvalidData, "expected a target hello record");
    co_return parse_target_hello(rec->second);
}

// host is taken by value so that the coroutine owns it across its suspensions.
asio::awaitable<Result<tcp::socket>> connect_target(std::string host, std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    // An IPv6 host may come in brackets, which make_address does not accept: [::1] becomes ::1.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    tcp::socket s(ex);
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    // A literal address is connected to directly and needs no lookup.
    if (!ec) {
        tcp::endpoint ep(literal, port);
        auto [cec] = co_await s.async_connect(ep, use_tuple);
        if (cec) co_return fail(IoError::from_error_code(cec));
    } else {
        tcp::resolver resolver(ex);
        std::string service = std::to_string(port);
        auto [rec, results] = co_await resolver.async_resolve(host, service, use_tuple);
        if (rec) co_return fail(ErrorKind::NotFound, fmt::format("resolve {}: {}", host, rec.message()));
        // Tries the resolved addresses in turn until one connects; an error means that none did.
        auto [cec, ep] = co_await asio::async_connect(s, results, use_tuple);
        if (cec) co_return fail(IoError::from_error_code(cec));
    }
    s.set_option(tcp::no_delay(true), ec);
    co_return std::move(s);
}

int alpn_select(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned inlen, void* arg) {
    std::string offered;
    // The list is a row of names, each after its length byte: 02 h2 08 http/1.1 becomes
    // "h2,http/1.1". An entry that runs past the end stops the loop.
    for (unsigned i = 0; i < inlen;) {
        unsigned len = in[i];
        if (i + 1 + len > inlen) break;
        if (!offered.empty()) offered += ',';
        offered.append(reinterpret_cast<const char*>(in + i + 1), len);
        i += 1 + len;
    }
    static_cast<StreamCounters*>(arg)->tally("alpn", offered);
    // The first entry must be non-empty and fit the list before out may point at it. NOACK lets
    // the handshake go on without a chosen protocol.
    if (inlen == 0 || in[0] == 0 || 1u + in[0] > inlen) return SSL_TLSEXT_ERR_NOACK;
    // The client's first choice: the carrier does not depend on the protocol.
    *out = in + 1;
    *outlen = in[0];
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// The callback keeps the address of counters, so they must outlive the context and every handshake
// made with it.
Result<std::unique_ptr<asio::ssl::context>> make_tls_context(const NodeOptions& options,
                                                             StreamCounters& counters) {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    ctx->use_certificate_chain_file(options.cert_file, ec);
    if (ec)
        return fail(ErrorKind::InvalidInput, fmt::format("--cert {}: {}", options.cert_file, ec.message()));
    ctx->use_private_key_file(options.key_file, asio::ssl::context::pem, ec);
    if (ec) return fail(ErrorKind::InvalidInput, fmt::format("--key {}: {}", options.key_file, ec.message()));
    SSL_CTX_set_alpn_select_cb(ctx->native_handle(), alpn_select, &counters);
    // Idle carriers give their record buffers back, so a node holding many costs little.
    SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    return ctx;
}

// The shared pointer is taken by value and so keeps the listener, its node and its counters alive
// for as long as this coroutine runs; the references below rely on that.
asio::awaitable<void> serve_connection(std::shared_ptr<StreamListener> lp, tcp::socket socket) {
    auto& l = *lp;
    auto& c = *l.counters;
    const auto& opt = l.node->options;
    bump(c.accepted);
    GaugeHold open(c.open);
    // Read now because the socket moves into the carrier below, while the log lines need the
    // address until the end.
    auto peer = peer_text(socket);
    set_socket_options(socket);
    if (opt.accept_nothing) {
        co_await hold_silently(std::move(socket));
        co_return;
    }

    auto opened = co_await open_carrier(l, std::move(socket));
    if (!opened) {
        note(l, peer, "carrier: " + opened.error().text);
        co_return;
    }
    Carrier& carrier = **opened;
    Input in(carrier);

    auto hello_op = read_client_hello(in, c);
    auto hello = co_await with_timeout(std::move(hello_op), kHelloLimit);
    // No outer value means the time ran out, an empty inner one that reading or parsing failed.
    // Both count as a failed authentication.
    if (!hello || !*hello) {
        bump(c.auth_failed);
        note(l, peer, "client hello: " + (hello ? hello->error().text : std::string("timed out")));
        carrier.close();
        co_return;
    }
    // One reading of the clock serves the verification and the replay check, so both judge the
    // same moment.
    auto now = unix_now_seconds();
    auto auth = verify_client_auth((*hello)->auth, l.node->policy, now);
    // Runs only after the verification succeeded, so a hello that fails it leaves no entry in the
    // replay record. The second use of a valid hello is refused.
    if (auth && !l.node->replay.first_use(*auth, now))
        auth = fail(ErrorKind::PermissionDenied, "replayed client hello");
    if (!auth || opt.reject_auth) {
        bump(c.auth_failed);
        note(l, peer, "auth refused: " + (auth ? std::string("--reject-auth") : auth.error().text));
        carrier.close();
        co_return;
    }
    bump(c.authed);

    if (opt.delay_hello_ms > 0)
        co_await tessel::runtime::sleep_for(std::chrono::milliseconds(opt.delay_hello_ms));
    // Built from the client's session id, so it can only be made after the hello has been parsed.
    auto server_hello = build_server_hello((*hello)->session_id);
    if (auto w = co_await carrier.write_all(server_hello); !w) {
        note(l, peer, "server hello: " + w.error().text);
        carrier.close();
        co_return;
    }
    if (opt.close_after_hello) {
        carrier.close();
        co_return;
    }

    // Counts streams that are authenticated but have no target yet. It is released right after the
    // wait, whereas open stays held until the connection ends.
    GaugeHold ready(c.ready);
    auto target_op = read_target_hello(in);
    auto target = co_await with_timeout(std::move(target_op), kTargetHelloLimit);
    ready.release();
    if (!target || !*target) {
        // A pooled stream that its client drops ends here without a target hello; no fault.
        bool quiet = target && (*target).error().kind == ErrorKind::UnexpectedEof;
        if (!quiet) bump(c.target_errors);
        note(l, peer, "target hello: " + (target ? (*target).error().text : std::string("timed out")));
        carrier.close();
        co_return;
    }
    auto& th = **target;
    // The target hello must name the client that authenticated this stream, so one client's stream
    // cannot be used under another id.
    if (th.client_id != auth->client_id) {
        bump(c.target_errors);
        note(l, peer, "target hello with another client id");
        carrier.close();
        co_return;
    }
    bump(c.targets);
    auto target_name = fmt::format("{}:{}", th.host, th.port);
    c.tally("target_hosts", target_name);
    // Data within the target hello comes before data that followed it on the wire: 10 initial
    // bytes and 20 from take_rest give 30 in that order.
    Bytes first = std::move(th.initial);
    auto rest = in.take_rest();
    first.insert(first.end(), rest.begin(), rest.end());

    // This host name is a marker and is never connected to; run_uot gets the early bytes as the
    // start of its input.
    if (th.host == uot_target_host) {
        bump(c.uot);
        note(l, peer, "udp over stream");
        co_await run_uot(carrier, std::move(first), c, l.node->options);
        carrier.close();
        co_return;
    }

    auto connect_op = connect_target(th.host, th.port);
    auto connected = co_await with_timeout(std::move(connect_op), kConnectLimit);
    if (!connected || !*connected) {
        bump(c.target_errors);
        note(l, peer,
             fmt::format("connect {}: {}", target_name, connected ? (*connected).error().text : "timed out"));
        carrier.close();
        co_return;
    }
    tcp::socket upstream = std::move(**connected);
    note(l, peer, "relay to " + target_name);
    // The early bytes must reach the target before the relay starts, or later data from the
    // carrier would overtake them. relay does not see them, so they are added to bytes_up here.
    if (!first.empty()) {
        auto [ec, n] = co_await asio::async_write(upstream, asio::buffer(first), use_tuple);
        if (ec) {
            bump(c.target_errors);
            carrier.close();
            co_return;
        }
        bump(c.bytes_up, n);
    }
    co_await relay(carrier, upstream, c);
}

}  // namespace ovra2_node
