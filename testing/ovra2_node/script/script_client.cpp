/*
 * Builds a test client's messages byte by byte and drives one connection with blocking steps that
 * each have a deadline. The builders append big-endian fields to a byte vector, so a message's
 * layout is simply the order of the calls that make it. ScriptCarrier::open connects over TCP,
 * then wraps the socket in TLS and WebSocket as the kind asks. After that write and read_some hide
 * the difference, and read_exact, read_to_end and exchange_hellos build on those two. The hellos
 * have to be exchanged before a target hello is sent, because serve_connection reads them in that
 * order.
 */
#include "ovra2_node/script/script_client.hpp"

#include <openssl/ssl.h>

#include <cstring>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "crypto/digest.hpp"
#include "crypto/random.hpp"
#include "support/peer_tls.hpp"

namespace ovra2_script {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using tessel::ErrorKind;
using tessel::fail;
using Clock = std::chrono::steady_clock;

// Appends the low 16 bits of v, high byte first: 0x1234 gives 12 34. Higher bits are dropped, so a
// length passed here has to stay within 65535.
void be16(Bytes& b, std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
// Shifts by 56 first and by 0 last, the same byte order in which open_reply reads a session
// number.
void be64(Bytes& b, std::uint64_t v) {
    for (int i = 7; i >= 0; --i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void add(Bytes& b, ByteView v) {
    b.insert(b.end(), v.begin(), v.end());
}
void add(Bytes& b, std::string_view v) {
    b.insert(b.end(), v.begin(), v.end());
}
void add_random(Bytes& b, std::size_t n) {
    Bytes r(n);
    tessel::crypto::random_fill(r);
    add(b, r);
}

// Address bytes of a UDP-over-stream destination, with the type code of the chosen form.
void uot_address(Bytes& b, std::string_view host, std::uint16_t port, bool request_form) {
    // Parsing decides the form: text that is an address goes out as 4 or 16 raw bytes, anything
    // else as a name.
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(std::string(host), ec);
    if (!ec && addr.is_v4()) {
        // The two forms number the kinds differently: IPv4, IPv6 and a name are 1, 4 and 3 in a
        // request, but 0, 1 and 2 in a packet.
        b.push_back(request_form ? 1 : 0);
        auto a = addr.to_v4().to_bytes();
        add(b, a);
    } else if (!ec) {
        b.push_back(request_form ? 4 : 1);
        auto a = addr.to_v6().to_bytes();
        add(b, a);
    } else {
        b.push_back(request_form ? 3 : 2);
        // The length has a single byte, so a name may be at most 255 characters long.
        b.push_back(static_cast<std::uint8_t>(host.size()));
        add(b, host);
    }
    be16(b, port);
}

}  // namespace

// Keeps the first 16 digest bytes, so a password gives the same id on each call.
ClientId client_id(std::string_view password) {
    auto d = tessel::crypto::sha256(tessel::crypto::as_bytes(password));
    ClientId id;
    std::memcpy(id.data(), d.data(), id.size());
    return id;
}

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

Bytes client_auth(const Key32& edge_psk, std::uint16_t node_id, const ClientId& id,
                  std::uint64_t unix_seconds, const Random12& random) {
    // 5 marker bytes, 2 of node id, 16 of client id, 8 of time and 12 random ones make 43 bytes.
    Bytes b{'A', 'C', '2', 0, 2};
    be16(b, node_id);
    add(b, id);
    be64(b, unix_seconds);
    add(b, random);
    // The MAC covers the 43 bytes before it, so it can only be computed once they are all in
    // place. Its first 16 bytes are kept: 43 + 16 = 59.
    auto mac = tessel::crypto::hmac_sha256(edge_psk, b);
    b.insert(b.end(), mac.begin(), mac.begin() + 16);
    return b;
}

Bytes client_hello_record(ByteView auth) {
    // The extensions are built first because their total length stands in front of them. The
    // groups entry takes 8 bytes and the one carrying auth 4 + 59 = 63, together 71.
    Bytes ext;
    be16(ext, 0x000A);  // supported_groups: x25519
    be16(ext, 4);
    be16(ext, 2);
    be16(ext, 0x001D);
    be16(ext, 0xFFA5);
    be16(ext, auth.size());
    add(ext, auth);

    // 2 version bytes, 32 random ones, 33 for the session id with its length, 6 for two cipher
    // suites, 2 for compression and 2 + 71 for the extensions make 148 bytes.
    Bytes body{0x03, 0x03};
    add_random(body, 32);
    body.push_back(32);
    add_random(body, 32);
    be16(body, 4);
    be16(body, 0x1301);
    be16(body, 0x1303);
    body.push_back(1);
    body.push_back(0);
    be16(body, ext.size());
    add(body, ext);

    Bytes rec{0x16, 0x03, 0x03};
    // The record length includes the 4-byte handshake header, a type and a 24-bit length, so a
    // body of 148 gives 152 here and 157 for the whole record.
    be16(rec, body.size() + 4);
    rec.push_back(0x01);
    rec.push_back(static_cast<std::uint8_t>(body.size() >> 16));
    be16(rec, body.size() & 0xFFFF);
    add(rec, body);
    return rec;
}

// payload_len includes the 4 marker bytes and must be at least 4, since the rest is an unsigned
// subtraction: 400 gives the marker and 396 random bytes.
Bytes padding_record(std::size_t payload_len) {
    Bytes rec{0x17, 0x03, 0x03};
    be16(rec, payload_len);
    add(rec, std::string_view("A2PD"));
    add_random(rec, payload_len - 4);
    return rec;
}

// Host and initial data each follow their own 16-bit length, with the port between them. An
// 11-character host without initial data gives a body of 5 + 16 + 2 + 11 + 2 + 2 = 38 bytes.
Bytes target_hello_record(const ClientId& id, std::string_view host, std::uint16_t port, ByteView initial) {
    Bytes body{'A', 'T', '2', 0, 2};
    add(body, id);
    be16(body, host.size());
    add(body, host);
    be16(body, port);
    be16(body, initial.size());
    add(body, initial);
    Bytes rec{0x17, 0x03, 0x03};
    be16(rec, body.size());
    add(rec, body);
    return rec;
}

std::string sync_token(const Key32& edge_psk, std::uint64_t unix_seconds) {
    std::array<std::uint8_t, 16> nonce;
    tessel::crypto::random_fill(nonce);
    // The MAC is taken over "<seconds>:<nonce>" without the v1 prefix. The nonce becomes 32 hex
    // digits and the MAC 64.
    auto signed_text = fmt::format("{}:{}", unix_seconds, tessel::crypto::to_hex(nonce));
    auto mac = tessel::crypto::hmac_sha256(edge_psk, tessel::crypto::as_bytes(signed_text));
    return fmt::format("v1:{}:{}", signed_text, tessel::crypto::to_hex(mac));
}

Bytes uot_request(std::string_view host, std::uint16_t port) {
    // This zero byte leads the request only; uot_packet starts directly with the address type.
    Bytes b{0x00};
    uot_address(b, host, port, true);
    return b;
}

Bytes uot_packet(std::string_view host, std::uint16_t port, ByteView payload) {
    Bytes b;
    uot_address(b, host, port, false);
    be16(b, payload.size());
    add(b, payload);
    return b;
}

Bytes client_datagram(tessel::crypto::Aead& key, std::uint16_t node_id, const ClientId& id,
                      std::uint64_t session, std::string_view host, std::uint16_t port, ByteView payload) {
    Bytes plain{'A', 'U', '2', 0, 2};
    be16(plain, node_id);
    add(plain, id);
    be64(plain, session);
    be16(plain, host.size());
    add(plain, host);
    be16(plain, port);
    be16(plain, payload.size());
    add(plain, payload);

    // The nonce must be new for each datagram, as AEAD ciphers break down when one repeats under
    // the same key. It travels unsealed because the receiver needs it to open the rest.
    Bytes nonce(12);
    tessel::crypto::random_fill(nonce);
    auto sealed = key.seal(nonce, plain);
    Bytes body;
    be16(body, node_id);
    add(body, nonce);
    add(body, *sealed);

    // The outer header has 20 bytes: 2 of type, 2 for the length of what follows the header, 4
    // fixed ones that open_reply also looks for, and 12 random ones.
    Bytes d{0x00, 0x01};
    be16(d, body.size());
    add(d, std::array<std::uint8_t, 4>{0x21, 0x12, 0xA4, 0x42});
    add_random(d, 12);
    add(d, body);
    return d;
}

// Peels off the outer header, opens the sealed part and then parses the plaintext, giving nullopt
// as soon as something does not fit. Unlike in client_datagram, no node id stands before the
// nonce.
std::optional<Reply> open_reply(tessel::crypto::Aead& key, ByteView d) {
    if (d.size() < 20 || d[4] != 0x21 || d[5] != 0x12 || d[6] != 0xA4 || d[7] != 0x42) return std::nullopt;
    std::size_t len = std::size_t{d[2]} << 8 | d[3];
    // The body must lie within the datagram and hold the 12 nonce bytes and at least 16 more. A
    // len of 300 needs a datagram of 320 bytes; what lies beyond is ignored.
    if (20 + len > d.size() || len < 28) return std::nullopt;
    auto body = d.subspan(20, len);
    auto plain = key.open(body.first(12), body.subspan(12));
    // The fixed part is 5 marker bytes, 8 of session and 2 of payload length, so the reads up to
    // p[14] stay in range.
    if (!plain || plain->size() < 15) return std::nullopt;
    const auto& p = *plain;
    if (p[0] != 'L' || p[1] != 'U' || p[2] != '2' || p[3] != 0 || p[4] != 2) return std::nullopt;
    Reply r;
    for (int i = 0; i < 8; ++i)
        r.session = r.session << 8 | p[5 + i];
    std::size_t n = std::size_t{p[13]} << 8 | p[14];
    // The length comes from the message itself, so it is checked before copying: n = 3 needs 18
    // bytes of plaintext.
    if (15 + n > p.size()) return std::nullopt;
    r.payload.assign(p.begin() + 15, p.begin() + 15 + static_cast<std::ptrdiff_t>(n));
    return r;
}

// Every step starts one asynchronous operation and runs the private io_context on this thread
// until it completes or the step's limit passes (then the socket's operations are cancelled).
struct ScriptCarrier::Impl {
    using TlsStream = testing_support::PeerTls;
    using WsStream = websocket::stream<TlsStream>;

    // Completion handlers fill this in through a reference. wait_for loops on done, so a handler
    // has to set it on errors too.
    struct Outcome {
        bool done = false;
        boost::system::error_code ec;
        std::size_t n = 0;
    };

    Kind kind = Kind::Native;
    std::chrono::milliseconds limit{5000};
    // Declared ahead of the streams so that it is destroyed after them; a socket must not outlive
    // its context.
    asio::io_context io;
    asio::ssl::context ssl{asio::ssl::context::tls_client};
    // One of plain, tls and ws holds the connection at a time: open moves the stream into the next
    // layer and resets the old pointer. lowest and the read and write paths choose by which one is
    // set.
    std::unique_ptr<tcp::socket> plain;
    std::unique_ptr<TlsStream> tls;
    std::unique_ptr<WsStream> ws;
    // Message bytes that did not fit the caller's buffer, kept for the next read_some.
    beast::flat_buffer ws_in;

    tcp::socket& lowest() {
        if (ws) return beast::get_lowest_layer(*ws);
        if (tls) return tls->next_layer();
        return *plain;
    }

    template <class Start>
    Outcome wait_for(Start start) {
        // The handler writes into this local, so the function has to wait for it even after the
        // deadline.
        Outcome o;
        start(o);
        // A context that ran out of work in the step before stays stopped and would run nothing
        // without this.
        io.restart();
        auto deadline = Clock::now() + limit;
        while (!o.done) {
            if (io.run_one_until(deadline) > 0) continue;
            // No handler ran although time is left, which means the context stopped; it is
            // restarted and waited on again.
            if (Clock::now() < deadline) {
                io.restart();
                continue;
            }
            boost::system::error_code ignored;
            // Cancelling the TCP socket ends the operation whatever layers lie above it. The loop
            // below then runs the aborted handler while o still exists.
            lowest().cancel(ignored);
            io.restart();
            while (!o.done && io.run_one() > 0) {
            }
            // Replaces the result of the cancellation, so callers see a timeout and not an aborted
            // operation.
            o.ec = asio::error::timed_out;
        }
        return o;
    }

    static tessel::IoError error_of(const char* what, const boost::system::error_code& ec) {
        if (ec == asio::error::timed_out) return {ErrorKind::TimedOut, fmt::format("{}: timed out", what)};
        auto e = tessel::IoError::from_error_code(ec);
        e.text = fmt::format("{}: {}", what, ec.message());
        return e;
    }
};

ScriptCarrier::ScriptCarrier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScriptCarrier::ScriptCarrier(ScriptCarrier&&) noexcept = default;
ScriptCarrier& ScriptCarrier::operator=(ScriptCarrier&&) noexcept = default;
ScriptCarrier::~ScriptCarrier() = default;

void ScriptCarrier::set_limit(std::chrono::milliseconds limit) {
    impl_->limit = limit;
}

tessel::Result<ScriptCarrier> ScriptCarrier::open(const CarrierOptions& opt) {
    auto impl = std::make_unique<Impl>();
    auto& m = *impl;
    m.kind = opt.kind;
    m.limit = opt.limit;
    m.plain = std::make_unique<tcp::socket>(m.io);
    // The address has to be an IP literal; no name is resolved here.
    tcp::endpoint ep(asio::ip::make_address(opt.address), opt.port);
    auto connected = m.wait_for([&](Impl::Outcome& o) {
        m.plain->async_connect(ep, [&o](boost::system::error_code ec) { o = {true, ec, 0}; });
    });
    if (connected.ec) return fail(Impl::error_of("connect", connected.ec));
    m.plain->set_option(tcp::no_delay(true));
    if (opt.kind == Kind::Native) return ScriptCarrier(std::move(impl));

    m.ssl.set_verify_mode(asio::ssl::verify_peer);
    boost::system::error_code ec;
    m.ssl.load_verify_file(opt.ca_file, ec);
    if (ec) return fail(ErrorKind::InvalidInput, "ca file: " + ec.message());
    m.tls = std::make_unique<Impl::TlsStream>(std::move(*m.plain), m.ssl);
    m.plain.reset();
    // The server name and the ALPN list are part of the ClientHello, so both must be set before
    // the handshake starts.
    SSL_set_tlsext_host_name(m.tls->native_handle(), opt.server_name.c_str());
    m.tls->inner().set_verify_callback(asio::ssl::host_name_verification(opt.server_name));
    // The ALPN lists a client offers on each carrier.
    static const unsigned char tls_alpn[] = "\x02h2\x08http/1.1";
    // The WebSocket upgrade is an HTTP/1.1 request, so h2 is not offered on this carrier.
    static const unsigned char wss_alpn[] = "\x08http/1.1";
    // Each protocol name has its length in front. sizeof also counts the literal's closing zero,
    // which must not be sent: 13 - 1 = 12 bytes for the first list.
    if (opt.kind == Kind::Tls)
        SSL_set_alpn_protos(m.tls->native_handle(), tls_alpn, sizeof tls_alpn - 1);
    else
        SSL_set_alpn_protos(m.tls->native_handle(), wss_alpn, sizeof wss_alpn - 1);
    auto hs = m.wait_for([&](Impl::Outcome& o) {
        m.tls->async_handshake(asio::ssl::stream_base::client, [&o](boost::system::error_code ec) {
            o = {true, ec, 0};
        });
    });
    if (hs.ec) return fail(Impl::error_of("tls handshake", hs.ec));
    if (opt.kind == Kind::Tls) return ScriptCarrier(std::move(impl));

    m.ws = std::make_unique<Impl::WsStream>(std::move(*m.tls));
    m.tls.reset();
    m.ws->binary(true);
    m.ws->read_message_max(128 * 1024);
    // The stream stores the decorator, so it gets copies and no references into opt.
    auto token = opt.sync_token;
    auto agent = opt.user_agent;
    m.ws->set_option(websocket::stream_base::decorator([token, agent](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, agent);
        if (token) req.set("X-Sync-Token", *token);
    }));
    websocket::response_type res;
    auto up = m.wait_for([&](Impl::Outcome& o) {
        m.ws->async_handshake(res, opt.server_name, opt.ws_path, [&o](boost::system::error_code ec) {
            o = {true, ec, 0};
        });
    });
    if (up.ec) {
        // A status that came back from the server says more than the handshake error: the 403 that
        // accept_websocket sends for a bad token becomes "upgrade status 403".
        if (res.result_int() != 0 && res.result_int() != 101)
            return fail(ErrorKind::PermissionDenied, fmt::format("upgrade status {}", res.result_int()));
        return fail(Impl::error_of("websocket handshake", up.ec));
    }
    return ScriptCarrier(std::move(impl));
}

tessel::Status ScriptCarrier::write(ByteView data) {
    auto& m = *impl_;
    Impl::Outcome o;
    if (m.ws) {
        // Each slice is a message and a step with its own limit: 150000 bytes go out as 65536,
        // 65536 and 18928. Empty data sends nothing and succeeds.
        while (!data.empty()) {
            auto n = std::min<std::size_t>(data.size(), 64 * 1024);
            o = m.wait_for([&](Impl::Outcome& out) {
                m.ws->async_write(asio::buffer(data.data(), n),
                                  [&out](boost::system::error_code ec, std::size_t w) {
                                      out = {true, ec, w};
                                  });
            });
            if (o.ec) break;
            data = data.subspan(n);
        }
    } else if (m.tls) {
        o = m.wait_for([&](Impl::Outcome& out) {
            asio::async_write(*m.tls, asio::buffer(data.data(), data.size()),
                              [&out](boost::system::error_code ec, std::size_t w) {
                                  out = {true, ec, w};
                              });
        });
    } else {
        o = m.wait_for([&](Impl::Outcome& out) {
            asio::async_write(*m.plain, asio::buffer(data.data(), data.size()),
                              [&out](boost::system::error_code ec, std::size_t w) {
                                  out = {true, ec, w};
                              });
        });
    }
    if (o.ec) return fail(Impl::error_of("write", o.ec));
    return {};
}

tessel::Result<std::size_t> ScriptCarrier::read_some(std::span<std::uint8_t> buf) {
    // buf must not be empty, because a count of 0 tells the caller that the stream has ended.
    auto& m = *impl_;
    auto ended = [](const boost::system::error_code& ec) {
        return ec == asio::error::eof || ec == websocket::error::closed;
    };
    if (m.ws) {
        // An empty message leaves the buffer empty, so the loop reads on rather than return a 0
        // that would look like the end.
        while (m.ws_in.size() == 0) {
            auto o = m.wait_for([&](Impl::Outcome& out) {
                m.ws->async_read(m.ws_in, [&out](boost::system::error_code ec, std::size_t n) {
                    out = {true, ec, n};
                });
            });
            if (ended(o.ec)) return std::size_t{0};
            if (o.ec) return fail(Impl::error_of("read", o.ec));
            if (!m.ws->got_binary()) return fail(ErrorKind::InvalidData, "text message");
        }
        // Copies as much as fits: a message of 100 bytes read through a 40-byte buffer comes out
        // as 40, 40 and 20, the last two without a network read.
        auto n = asio::buffer_copy(asio::buffer(buf.data(), buf.size()), m.ws_in.data());
        m.ws_in.consume(n);
        return n;
    }
    auto o = m.wait_for([&](Impl::Outcome& out) {
        auto done = [&out](boost::system::error_code ec, std::size_t n) { out = {true, ec, n}; };
        if (m.tls)
            m.tls->async_read_some(asio::buffer(buf.data(), buf.size()), done);
        else
            m.plain->async_read_some(asio::buffer(buf.data(), buf.size()), done);
    });
    if (ended(o.ec)) return std::size_t{0};
    if (o.ec) return fail(Impl::error_of("read", o.ec));
    return o.n;
}

tessel::Result<Bytes> ScriptCarrier::read_exact(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    // Only the missing part is offered to read_some, so later bytes stay for the next call. The
    // limit applies to each read, not to the whole loop.
    while (got < n) {
        auto r = read_some(std::span(out).subspan(got));
        if (!r) return fail(r.error());
        if (*r == 0)
            return fail(ErrorKind::UnexpectedEof, fmt::format("early eof after {} of {} bytes", got, n));
        got += *r;
    }
    return out;
}

tessel::Result<Bytes> ScriptCarrier::read_to_end() {
    // If a read fails or times out, the bytes gathered so far are dropped and only the error is
    // returned.
    Bytes out;
    std::array<std::uint8_t, 16384> buf;
    for (;;) {
        auto r = read_some(buf);
        if (!r) return fail(r.error());
        if (*r == 0) return out;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
}

void ScriptCarrier::shutdown_send() {
    boost::system::error_code ec;
    impl_->lowest().shutdown(tcp::socket::shutdown_send, ec);
}

tessel::Result<Bytes> exchange_hellos(ScriptCarrier& carrier, Kind kind, ByteView client_hello) {
    Bytes first;
    // % 601 gives 0 to 600, so each payload has 400 to 1000 bytes. Eight records stay below the 64
    // that read_client_hello skips.
    if (kind == Kind::Tls)
        for (int i = 0; i < 8; ++i)
            add(first, padding_record(400 + tessel::crypto::random_u32() % 601));
    add(first, client_hello);
    if (auto w = carrier.write(first); !w) return fail(w.error());
    auto header = carrier.read_exact(5);
    if (!header) return fail(header.error());
    // The length is big-endian: 00 7A means 122 more bytes, and the returned record has 127 with
    // its header.
    std::size_t len = std::size_t{(*header)[3]} << 8 | (*header)[4];
    auto body = carrier.read_exact(len);
    if (!body) return fail(body.error());
    Bytes record = *header;
    add(record, *body);
    return record;
}

}  // namespace ovra2_script
