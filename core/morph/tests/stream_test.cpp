// The handshake and the stream against a scripted TLS WebSocket node on loopback: the upgrade
// request as sent, refused upgrades, and what reads and writes do with each kind of message.

#include <gtest/gtest.h>

#include <deque>
#include <regex>
#include <variant>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "crypto/random.hpp"
#include "helpers.hpp"
#include "morph/await_helpers.hpp"
#include "morph/dialer.hpp"
#include "morph/protocol.hpp"
#include "support/peer_tls.hpp"

namespace tessel::morph {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using testing::run_on_strand;

// Only Refuse403 is answered with a plain HTTP response. The other three all complete the 101
// upgrade and differ only in the subprotocol header, so with NoProtocol and WrongProtocol the
// client itself has to turn the connection down.
enum class Upgrade { Accept, NoProtocol, WrongProtocol, Refuse403 };

// What the scripted node does after the upgrade, in order.
struct Step {
    // Frame is sealed with the server-to-client key, Tampered is sealed and then altered, and Raw
    // and Text go out unsealed exactly as given.
    enum Kind { Frame, Tampered, Raw, Text, Ping, Close, ReadFrames } kind;
    tessel::Bytes data;
    // Read by ReadFrames alone: how many client messages to wait for.
    std::size_t count = 0;
};

// Carries data both ways: the test sets upgrade and steps before serve(), and the node's coroutine
// fills in the rest as it goes.
struct Script {
    Upgrade upgrade = Upgrade::Accept;
    std::vector<Step> steps;

    // Seen by the node.
    std::vector<std::string> header_names;
    std::string host_header;
    std::string request_target;
    tessel::Bytes flight_plaintext;
    std::vector<std::size_t> message_sizes;
    tessel::Bytes received;
    // Stays empty unless the first flight is missing or too short, or a ReadFrames step cannot
    // read or open a message.
    std::string failure;
};

// Collects 6 bits per character and emits a byte as soon as 8 are there, dropping leftover bits at
// the end. "QUI" gives 18 bits, so the bytes 0x41 and 0x42, with two bits dropped. Any character
// outside the alphabet, '=' padding included, fails the whole input.
std::optional<tessel::Bytes> unbase64url(std::string_view s) {
    tessel::Bytes out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '-'             ? 62
                : c == '_'             ? 63
                                       : -1;
        if (v < 0) return std::nullopt;
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // The cast keeps the low 8 bits, which cuts off bits of acc that already went out in
            // earlier bytes.
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    return out;
}

using ServerWs = websocket::stream<testing_support::PeerTls>;

// Plays the steps strictly in order, one finished before the next starts. It borrows the stream,
// script and keys, so the caller must await it to the end while they are alive.
asio::awaitable<void> run_steps(ServerWs& ws, Script* script, SessionKeys* keys) {
    auto sealer = FrameSealer::create(keys->s2c_key, keys->s2c_nonce, 0);
    auto opener_aead = crypto::Aead::create(crypto::AeadAlgorithm::ChaCha20Poly1305, keys->c2s_key);
    // The first flight was already opened with the plain c2s_nonce, so the client's WebSocket
    // messages count from 1. The other direction has sent nothing yet and starts at 0.
    std::uint64_t c2s_counter = 1;
    ws.binary(true);
    // Keeps each message in a single WebSocket frame, where Beast would otherwise split large ones
    // by its write buffer.
    ws.auto_fragment(false);
    ws.read_message_max(1 << 20);
    for (const auto& step : script->steps) {
        switch (step.kind) {
            case Step::Frame:
            case Step::Tampered: {
                // Sealing adds a 16-byte tag, so the 4 bytes of "tail" become a 20-byte message
                // and an empty step still sends 16 bytes.
                tessel::Bytes out(step.data.size() + 16);
                if (!sealer->seal_into(step.data, {}, out)) co_return;
                // One flipped bit is enough for authentication to fail. For "forged", 6 + 16 = 22
                // bytes, it is in byte 11.
                if (step.kind == Step::Tampered) out[out.size() / 2] ^= 0x01;
                // The message type sticks to the stream, so it is set again in case an earlier
                // Text step changed it.
                ws.binary(true);
                // The result is dropped here and in the steps below. If the client has gone, the
                // next read reports it.
                co_await ws.async_write(asio::buffer(out), kTuple);
                break;
            }
            case Step::Raw:
                ws.binary(true);
                co_await ws.async_write(asio::buffer(step.data), kTuple);
                break;
            case Step::Text:
                ws.text(true);
                co_await ws.async_write(asio::buffer(step.data), kTuple);
                break;
            case Step::Ping:
                co_await ws.async_ping({}, kTuple);
                break;
            case Step::Close:
                co_await ws.async_close(websocket::close_code::normal, kTuple);
                break;
            case Step::ReadFrames:
                for (std::size_t i = 0; i < step.count; ++i) {
                    beast::flat_buffer msg;
                    // Completes once per whole WebSocket message, so n is the size of one sealed
                    // client frame including its tag.
                    auto [ec, n] = co_await ws.async_read(msg, kTuple);
                    if (ec) {
                        script->failure = ec.message();
                        co_return;
                    }
                    script->message_sizes.push_back(n);
                    auto* p = static_cast<std::uint8_t*>(msg.data().data());
                    // Opens in place, the plaintext overwriting the ciphertext. The counter is
                    // never sent: it advances once per message here, so a lost, repeated or
                    // reordered client frame would fail to open.
                    auto opened = opener_aead->open_into(frame_nonce(keys->c2s_nonce, c2s_counter++),
                                                         tessel::ByteView(p, n), {}, std::span(p, n - 16));
                    if (!opened) {
                        script->failure = "client frame does not open";
                        co_return;
                    }
                    script->received.insert(script->received.end(), p, p + n - 16);
                }
                break;
        }
    }
    // Hold the connection until the client lets go.
    for (;;) {
        // Returning from here destroys the stream and closes its socket, which could cut off a
        // client still reading scripted messages. After a Close step the first read fails and the
        // loop ends.
        beast::flat_buffer sink;
        auto [ec, n] = co_await ws.async_read(sink, kTuple);
        if (ec) co_return;
    }
}

// Serves exactly one connection: TCP accept, TLS, HTTP request, upgrade, then the steps. An early
// return drops the connection, which the client sees as a failed dial. The pointers are borrowed
// by a detached coroutine, so their targets must outlive it.
asio::awaitable<void> serve_one(tcp::acceptor* acceptor, asio::ssl::context* ctx,
                                crypto::X25519Key static_private, Script* script) {
    auto [aec, sock] = co_await acceptor->async_accept(kTuple);
    if (aec) co_return;
    testing_support::PeerTls tls(std::move(sock), *ctx);
    if (auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple); ec) co_return;
    beast::flat_buffer buf;
    http::request<http::empty_body> req;
    // The request is read by hand, not by the WebSocket stream, so that its headers can be
    // recorded and the upgrade refused with an ordinary response. The async_accept further down is
    // given this parsed request.
    if (auto [ec, n] = co_await http::async_read(tls, buf, req, kTuple); ec) co_return;
    for (const auto& f : req)
        script->header_names.emplace_back(f.name_string());
    script->host_header = std::string(req[http::field::host]);
    script->request_target = std::string(req.target());
    const std::string protocol(req[http::field::sec_websocket_protocol]);

    if (script->upgrade == Upgrade::Refuse403) {
        http::response<http::string_body> res{http::status::forbidden, 11};
        res.set("cf-ray", "8f00abc-LAX");
        res.set(http::field::server, "scripted");
        res.set(http::field::content_type, "text/plain");
        // The two bytes 0xC3 0xA9 are not visible ASCII, so the log must show this header as
        // empty.
        res.set("cf-mitigated", "caf\xc3\xa9");
        // 0xFF can never occur in UTF-8 and has to come out as U+FFFD, while the newline has to
        // come out escaped.
        res.body() = "blocked \xff\n";
        res.prepare_payload();
        co_await http::async_write(tls, res, kTuple);
        co_return;
    }

    auto wire = unbase64url(protocol);
    // 49 is the least a flight can have: one leading byte, the 32-byte ephemeral public key and a
    // 16-byte tag around no plaintext.
    if (!wire || wire->size() < 49) {
        script->failure = "first flight missing";
        co_return;
    }
    crypto::X25519Key eph{};
    std::copy_n(wire->begin() + 1, 32, eph.begin());
    // The client reaches the same shared secret from its ephemeral private key and the node's
    // static public key, so both sides derive equal keys.
    SessionKeys keys = derive_session_keys(eph, crypto::x25519(static_private, eph));
    // The 33 clear bytes are the associated data, so a changed leading byte or key makes the open
    // fail. The plaintext then stays empty, and the header test stops at its size check.
    auto plain = crypto::aead_open(crypto::AeadAlgorithm::ChaCha20Poly1305, keys.c2s_key, keys.c2s_nonce,
                                   tessel::ByteView(*wire).subspan(33), tessel::ByteView(*wire).first(33));
    if (plain) script->flight_plaintext = *plain;

    ServerWs ws(std::move(tls));
    const Upgrade mode = script->upgrade;
    // Runs while async_accept builds the 101 response. Accept echoes the offered value unchanged,
    // and NoProtocol matches neither line, so the header is left out.
    ws.set_option(websocket::stream_base::decorator([mode, protocol](websocket::response_type& res) {
        if (mode == Upgrade::Accept) res.set(http::field::sec_websocket_protocol, protocol);
        if (mode == Upgrade::WrongProtocol) res.set(http::field::sec_websocket_protocol, "something-else");
    }));
    if (auto [ec] = co_await ws.async_accept(req, kTuple); ec) co_return;
    co_await run_steps(ws, script, &keys);
}

class ScriptedNode : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::LogCapture::active();
        ensure_crypto_provider();
        server_ctx_.use_certificate_chain_file(ca_.leaf.cert.string());
        server_ctx_.use_private_key_file(ca_.leaf.key.string(), asio::ssl::context::pem);
        acceptor_.open(tcp::v4());
        // Port 0 lets the system pick a free one, and dialer() reads it back from the acceptor.
        acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
        // Listening starts before any test body runs, so a client may connect before the node's
        // coroutine reaches its accept: the connection waits in the backlog.
        acceptor_.listen();
        keys_ = crypto::x25519_generate_keypair();
    }

    // Builds a new dialer on each call, so one case cannot inherit state from another. The server
    // name differs from the dialled address, which lets a test tell which of the two ends up in
    // the Host header.
    std::shared_ptr<MorphDialer> dialer(std::string sni = "morph.test") {
        MorphDialerSettings s;
        s.server = "127.0.0.1";
        s.connect_host = "127.0.0.1";
        s.sni = std::move(sni);
        s.static_pub = keys_.public_key;
        s.auth_id = 77;
        s.server_port = acceptor_.local_endpoint().port();
        return build_morph_dialer(std::move(s), rt_.executor());
    }

    // A script that lives as long as the runtime: the node's side may still be running it
    // after the test body has its answer.
    Script& new_script() { return scripts_.emplace_back(); }

    // Starts the node for one connection with the script.
    void serve(Script& script) {
        // The node runs on its own strand, beside the client's. Nothing waits for its completion,
        // so results come back only through the script.
        asio::co_spawn(asio::make_strand(rt_.io()),
                       serve_one(&acceptor_, &server_ctx_, keys_.private_key, &script), asio::detached);
    }

    testing::TrustedCa ca_;
    // A deque because adding a script leaves references to earlier ones valid. It is declared
    // before rt_ so that it is destroyed after it.
    std::deque<Script> scripts_;
    runtime::Runtime rt_{2};
    asio::ssl::context server_ctx_{asio::ssl::context::tls_server};
    // Has to follow rt_, whose io context it is built on.
    tcp::acceptor acceptor_{rt_.io()};
    crypto::X25519KeyPair keys_{};
};

// Takes its arguments by value so that they live in the coroutine frame for the whole dial, after
// the calling lambda's temporaries are gone.
asio::awaitable<Result<MorphStream>> dial(std::shared_ptr<MorphDialer> d, std::string target,
                                          tessel::Bytes initial) {
    co_return co_await dial_conn(d, testing::target_of(target), initial);
}

// Does a single read of at most cap bytes and appends only what arrived. At the end of the stream,
// or on an error, sink is left as it was.
asio::awaitable<Result<std::size_t>> read_into(MorphStream* s, std::size_t cap, tessel::Bytes* sink) {
    std::vector<std::uint8_t> buf(cap);
    auto r = co_await s->read(buf);
    if (r) sink->insert(sink->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    co_return r;
}

// Offers the rest of the data again after each partial write and records how much each call took.
// An error just ends the loop, so an empty result for non-empty data means the very first write
// failed.
asio::awaitable<std::vector<std::size_t>> write_all(MorphStream* s, tessel::Bytes data) {
    std::vector<std::size_t> takes;
    std::size_t done = 0;
    while (done < data.size()) {
        auto n = co_await s->write(tessel::ByteView(data).subspan(done));
        if (!n) break;
        takes.push_back(*n);
        done += *n;
    }
    co_return takes;
}

TEST_F(ScriptedNode, UpgradeRequestCarriesTheFirstFlightAndExactlyTheseHeaders) {
    Script& script = new_script();
    serve(script);
    auto d = dialer();
    const auto initial = testing::bytes_of("GET / HTTP/1.1\r\nHost: example.org\r\n\r\n");
    auto stream = run_on_strand(rt_, [d, initial]() { return dial(d, "example.org:80", initial); });
    ASSERT_TRUE(stream) << stream.error().text;

    const std::vector<std::string> expected = {"Host",
                                               "Connection",
                                               "Upgrade",
                                               "Sec-WebSocket-Version",
                                               "Sec-WebSocket-Key",
                                               "Sec-WebSocket-Protocol"};
    // The node records the headers and the flight before it answers the upgrade, so they are
    // complete once the dial has succeeded. Comparing whole vectors also catches an extra header
    // or a changed order.
    EXPECT_EQ(script.header_names, expected);
    EXPECT_EQ(script.host_header, fmt::format("morph.test:{}", acceptor_.local_endpoint().port()));
    EXPECT_TRUE(std::regex_match(script.request_target, std::regex("/api/v3/sync/[0-9a-f]{16}")))
        << script.request_target;

    // timestamp, auth id 77, version, padding, the domain block and the carried bytes.
    const auto& p = script.flight_plaintext;
    // The fixed part: 8 bytes of time, 4 of auth id, 1 of version and 1 giving the padding length.
    ASSERT_GE(p.size(), 14u);
    std::uint64_t ts = 0;
    for (int i = 0; i < 8; ++i)
        ts = ts << 8 | p[i];
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    EXPECT_LE(std::llabs(static_cast<long long>(ts) - now), 5);
    // Auth id 77 is 0x4d, sent as four bytes with the highest first, and 01 is the version byte.
    EXPECT_EQ(crypto::to_hex(tessel::ByteView(p).subspan(8, 5)), "0000004d01");
    const std::size_t pad = p[13];
    EXPECT_LE(pad, 64u);
    const auto block = *encode_target_block(testing::target_of("example.org:80"));
    // With a padding of 10, the block would start at byte 24. The two bytes between the block and
    // the 37 carried bytes are counted here but their value is not checked.
    ASSERT_EQ(p.size(), 14 + pad + block.size() + 2 + initial.size());
    EXPECT_TRUE(std::equal(block.begin(), block.end(), p.begin() + 14 + static_cast<std::ptrdiff_t>(pad)));
    EXPECT_TRUE(
        std::equal(initial.begin(), initial.end(), p.end() - static_cast<std::ptrdiff_t>(initial.size())));

    if (testing::LogCapture::active()) {
        EXPECT_FALSE(testing::LogCapture::lines_with("[Morph] TCP ok server_port=").empty());
        EXPECT_FALSE(
            testing::LogCapture::lines_with(
                fmt::format("idata={} target_kind=domain — sent as 0-RTT WS upgrade header", initial.size()))
                .empty());
        EXPECT_FALSE(
            testing::LogCapture::lines_with("[Morph] WS upgrade ok status=101 Switching Protocols").empty());
        EXPECT_FALSE(testing::LogCapture::lines_with("(0-RTT, cold path)").empty());
    }
}

TEST_F(ScriptedNode, RefusedUpgradesFail) {
    struct Case {
        Upgrade upgrade;
        std::string log_part;
    };
    const std::vector<Case> cases = {
        {Upgrade::NoProtocol, "[Morph] WS upgrade cold FAIL: "},
        {Upgrade::WrongProtocol, "[Morph] WS upgrade cold FAIL: "},
        {Upgrade::Refuse403,
         "[Morph] WS upgrade cold FAIL status=403 Forbidden cf-ray=8f00abc-LAX cf-cache= cf-mitigated= "
         "server=scripted content-type=text/plain body=\"blocked \xEF\xBF\xBD\\n\""},
    };
    for (const auto& c : cases) {
        // The first two cases expect the same text, so old lines must go for the count of exactly
        // one to hold.
        testing::LogCapture::clear();
        Script& script = new_script();
        script.upgrade = c.upgrade;
        serve(script);
        auto d = dialer();
        auto stream = run_on_strand(rt_, [d]() { return dial(d, "1.2.3.4:80", {}); });
        ASSERT_FALSE(stream);
        EXPECT_TRUE(stream.error().text.starts_with("ws upgrade: ")) << stream.error().text;
        // A failed dial must hand back its permit, or later dials would have fewer to draw on.
        EXPECT_EQ(d->upgrade_permits.available(), kUpgradePermits);
        if (testing::LogCapture::active()) {
            EXPECT_EQ(testing::LogCapture::lines_with(c.log_part).size(), 1u) << c.log_part;
        }
    }
}

TEST_F(ScriptedNode, ReadsSkipControlAndEmptyFramesAndEndAtClose) {
    tessel::Bytes thousand(1000);
    crypto::random_fill(thousand);
    // With the tag this makes 65536 bytes, the largest message the client takes. The poisoning
    // test sends one byte more and expects a refusal.
    tessel::Bytes largest(65520, 0x33);
    Script& script = new_script();
    script.steps = {{Step::Ping, {}}, {Step::Frame, thousand}, {Step::Frame, {}},
                    {Step::Ping, {}}, {Step::Frame, largest},  {Step::Frame, testing::bytes_of("tail")},
                    {Step::Close, {}}};
    serve(script);
    auto d = dialer();
    auto dialed = run_on_strand(rt_, [d]() { return dial(d, "1.2.3.4:80", {}); });
    ASSERT_TRUE(dialed) << dialed.error().text;
    MorphStream stream = std::move(*dialed);
    // The read coroutines hold this pointer, so the stream must stay in place from here on.
    MorphStream* s = &stream;

    tessel::Bytes got;
    for (int i = 0; i < 10; ++i) {
        auto r = run_on_strand(rt_, [s, &got]() { return read_into(s, 100, &got); });
        ASSERT_TRUE(r && *r == 100) << i;
        EXPECT_EQ(s->recv_counter(), 1u);  // one message, handed out over ten reads
    }
    EXPECT_EQ(got, thousand);

    got.clear();
    // A read may return less than asked for. Requiring more than zero keeps an early end of stream
    // from looping forever.
    while (got.size() < largest.size()) {
        auto r = run_on_strand(rt_, [s, &got]() { return read_into(s, 100000, &got); });
        ASSERT_TRUE(r && *r > 0);
    }
    EXPECT_EQ(got, largest);
    EXPECT_EQ(s->recv_counter(), 3u);  // the empty frame counted too

    got.clear();
    auto tail = run_on_strand(rt_, [s, &got]() { return read_into(s, 100, &got); });
    ASSERT_TRUE(tail);
    EXPECT_EQ(std::string(got.begin(), got.end()), "tail");
    // Reading past the end must keep giving 0, not turn into an error the second time.
    for (int i = 0; i < 2; ++i) {
        auto end = run_on_strand(rt_, [s, &got]() { return read_into(s, 100, &got); });
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, 0u);
    }
}

TEST_F(ScriptedNode, WritesSplitIntoFramesWithConsecutiveCounters) {
    Script& script = new_script();
    script.steps = {{Step::ReadFrames, {}, 4}};
    serve(script);
    auto d = dialer();
    auto dialed = run_on_strand(rt_, [d]() { return dial(d, "1.2.3.4:80", {}); });
    ASSERT_TRUE(dialed) << dialed.error().text;
    MorphStream stream = std::move(*dialed);
    MorphStream* s = &stream;
    // Matches the node's c2s_counter, which also starts at 1 after the first flight.
    EXPECT_EQ(s->send_counter(), 1u);

    tessel::Bytes data(100000);
    crypto::random_fill(data);
    auto takes = run_on_strand(rt_, [s, data]() { return write_all(s, data); });
    // Three full frames carry 98304 bytes, which leaves 1696 for the fourth.
    EXPECT_EQ(takes, (std::vector<std::size_t>{32768, 32768, 32768, 1696}));
    EXPECT_EQ(s->send_counter(), 5u);
    auto flushed = run_on_strand(rt_, [s]() { return s->flush(); });
    EXPECT_TRUE(flushed);

    // The node reads on its own strand, so the test polls for up to 200 × 20 ms = 4 seconds and
    // stops early on success or failure.
    for (int i = 0; i < 200 && script.received.size() < data.size() && script.failure.empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(script.failure, "");
    // Each size is the payload plus the 16-byte tag, such as 1696 + 16 = 1712.
    EXPECT_EQ(script.message_sizes, (std::vector<std::size_t>{32784, 32784, 32784, 1712}));
    EXPECT_EQ(script.received, data);

    auto down = run_on_strand(rt_, [s]() { return s->shutdown(); });
    EXPECT_TRUE(down);
    auto after = run_on_strand(rt_, [s, data]() { return write_all(s, data); });
    EXPECT_TRUE(after.empty());
}

TEST_F(ScriptedNode, AMalformedOrForgedMessagePoisonsTheStream) {
    struct Case {
        Step bad;
        std::string text;
    };
    // 15 bytes cannot even hold a tag, and 65537 is one over the limit.
    const std::vector<Case> cases = {
        {{Step::Text, testing::bytes_of("hello")}, "unexpected ws frame type"},
        {{Step::Raw, tessel::Bytes(15)}, "frame too short"},
        {{Step::Raw, tessel::Bytes(65537)}, "frame too large"},
        {{Step::Tampered, testing::bytes_of("forged")}, "s2c aead open"},
    };
    for (const auto& c : cases) {
        Script& script = new_script();
        // A valid frame follows the bad one: it must not be accepted either.
        script.steps = {c.bad, {Step::Frame, testing::bytes_of("after")}};
        serve(script);
        auto d = dialer();
        auto dialed = run_on_strand(rt_, [d]() { return dial(d, "1.2.3.4:80", {}); });
        ASSERT_TRUE(dialed) << dialed.error().text;
        MorphStream stream = std::move(*dialed);
        MorphStream* s = &stream;
        tessel::Bytes got;
        // The first read meets the bad message and the next two must repeat its error. After Text
        // and Raw the valid frame is sealed with counter 0, just what the client expects next, so
        // only the remembered error keeps it out.
        for (int i = 0; i < 3; ++i) {
            auto r = run_on_strand(rt_, [s, &got]() { return read_into(s, 1000, &got); });
            ASSERT_FALSE(r) << c.text << " read " << i;
            EXPECT_EQ(r.error().text, c.text);
            EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
        }
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(s->recv_counter(), 0u);
    }
}

}  // namespace
}  // namespace tessel::morph
