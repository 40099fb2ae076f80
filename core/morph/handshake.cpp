/*
 * Builds the sealed first flight and performs the WebSocket upgrade that carries it, which turns a
 * TLS connection into a MorphStream. morph_dial calls prepare_upgrade before anything else, so a
 * bad target, host or clock fails before a permit is taken or a byte is sent. The sealer and
 * opener made with the first flight move on into MorphStream::Impl and keep their counters, so the
 * sealer arrives already past the number the first flight used. The text offered as subprotocol is
 * kept to check the node's reply against.
 */
#include "morph/handshake.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/system_error.hpp>

#include "crypto/random.hpp"
#include "morph/await_helpers.hpp"
#include "morph/conn_impl.hpp"
#include "morph/dialer.hpp"
#include "morph/upgrade_response.hpp"
#include "runtime/log.hpp"
#include "runtime/timeout.hpp"

namespace tessel::morph {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

namespace {

// Why "wss://<host>:<port><path>" is not a URL, or empty when it is one.
std::string url_problem(std::string_view host, std::string_view path) {
    if (host.empty()) return "empty host";
    // Refuses characters that would end the host or change its meaning in a URL, such as ':'
    // before a port or '@' after user information. An IPv6 literal is refused too, for its colons.
    // Bytes are read as unsigned, so those from 0x80 up do not compare as negative and pass.
    for (unsigned char c : host)
        if (c <= 0x20 || c == 0x7F || c == ':' || c == '/' || c == '?' || c == '#' || c == '[' || c == ']' ||
            c == '@' || c == '\\' || c == '%')
            return "invalid domain character";
    // '?' is allowed because request_path may append a query. A space would break the request
    // line, and '#' would start a fragment.
    for (unsigned char c : path)
        if (c <= 0x20 || c == 0x7F || c == '#') return "invalid character in path";
    return {};
}

// CR and LF are among the refused bytes, so a value that passes cannot start another header line.
// Tab is permitted.
bool header_value_ok(std::string_view v) {
    return std::none_of(v.begin(), v.end(),
                        [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

}  // namespace

Result<PreparedUpgrade> prepare_upgrade(const MorphDialerSettings& settings, const net::Target& target,
                                        ByteView initial) {
    auto encoded = encode_target_block(target);
    if (!encoded) return fail(std::move(encoded.error()));
    const Bytes block = std::move(*encoded);

    // A new key pair per call gives new session keys per connection, which is what lets the frame
    // counters start at 0 each time without repeating a nonce under the same key.
    crypto::X25519Key ephemeral = crypto::x25519_generate_private();
    // Wipes the private key on every way out, error returns included. It is declared after
    // `ephemeral` and therefore destroyed before it.
    struct Wipe {
        crypto::X25519Key& k;
        ~Wipe() { crypto::secure_zero(k); }
    } wipe{ephemeral};

    const std::size_t carried = carried_initial_length(initial.size());
    std::uint8_t r = 0;
    crypto::random_fill(std::span(&r, 1));
    // The length is at most 254, so it fits the single length byte of the first flight. Its range
    // depends on whether initial bytes are carried.
    Bytes padding(padding_length(r, carried > 0));
    crypto::random_fill(padding);

    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 is refused, because the unsigned cast below would turn a negative
    // time into a huge one.
    if (since_epoch.count() < 0) return fail(ErrorKind::Other, "clock error");
    const auto timestamp =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());

    const Bytes plaintext =
        first_flight_plaintext(timestamp, settings.auth_id, padding, block, initial.first(carried));
    // On success this also returns the two keyed directions, with the first flight already counted
    // in the sealer.
    auto sealed = seal_first_flight(ephemeral, settings.static_pub, plaintext);
    if (!sealed) return fail(std::move(sealed.error()));

    PreparedUpgrade out{
        .first_flight_text = base64url_encode(sealed->wire),
        .first_flight_size = sealed->wire.size(),
        .carried = carried,
        .url_host = {},
        .host_header = {},
        .path = {},
        .sealer = std::move(sealed->sealer),
        .opener = std::move(sealed->opener),
    };
    TLOG_WARN(kLogTarget,
              "[Morph] FF built {} bytes idata={} target_kind={} — sent as 0-RTT WS upgrade header",
              out.first_flight_size, carried, target_kind_name(target));

    out.url_host = std::string(url_host(settings.sni, settings.morph_sni_root, settings.server));
    out.host_header = fmt::format("{}:{}", out.url_host, settings.server_port);
    out.path = request_path(settings.api_path, crypto::random_u64());
    // Checks the finished host and path, so settings that cannot form a URL fail here and not in
    // the middle of the upgrade.
    if (auto problem = url_problem(out.url_host, out.path); !problem.empty()) {
        TLOG_ERROR(kLogTarget, "[Morph] WS req build fail: {}", problem);
        return fail(ErrorKind::InvalidInput, "ws req: " + problem);
    }
    if (!header_value_ok(out.first_flight_text)) {
        TLOG_ERROR(kLogTarget, "[Morph] WS proto header build fail: {}", "invalid HTTP header value");
        return fail(ErrorKind::InvalidInput, "ws hdr: invalid HTTP header value");
    }
    return out;
}

asio::awaitable<Result<MorphStream>> morph_dial(std::unique_ptr<TlsStream> tls, Clock::time_point start,
                                                std::shared_ptr<MorphDialer> dialer, net::Target target,
                                                ByteView initial, bool pooled) {
    auto prepared = prepare_upgrade(dialer->settings, target, initial);
    if (!prepared) co_return fail(std::move(prepared.error()));
    const auto upgrade_start = Clock::now();
    const char* via = pooled ? "pool" : "cold";

    // The connection and both keyed directions now belong to `impl`. From here on, an early return
    // or a cancelled wait closes the connection by dropping it.
    auto impl = std::make_unique<MorphStream::Impl>(std::move(*tls), std::move(prepared->sealer),
                                                    std::move(prepared->opener));
    tls.reset();
    WsStream& ws = impl->ws;
    ws.read_message_max(kMaxWsMessage);
    // Larger than a full sealed frame of 32768 bytes plus tag, so such a frame fits the buffer
    // whole.
    ws.write_buffer_bytes(kWsWriteBuffer);
    // Left on, Beast could split one message into several WebSocket frames.
    ws.auto_fragment(false);
    ws.binary(true);
    // The decorator captures its own copy because it is stored in the stream, which outlives this
    // function. The local one is compared with the reply below.
    const std::string protocol = prepared->first_flight_text;
    // The request carries exactly these headers, in this order, after Host.
    ws.set_option(websocket::stream_base::decorator([protocol](websocket::request_type& req) {
        // Copied before the erase, which would leave a view dangling. The key must be the one
        // Beast generated, since Beast checks the reply's accept value against it.
        const std::string key(req[http::field::sec_websocket_key]);
        // The fields are taken out and put back so that the order of the calls below decides their
        // order in the request.
        req.erase(http::field::upgrade);
        req.erase(http::field::connection);
        req.erase(http::field::sec_websocket_key);
        req.erase(http::field::sec_websocket_version);
        req.set(http::field::connection, "Upgrade");
        req.set(http::field::upgrade, "websocket");
        req.set(http::field::sec_websocket_version, "13");
        req.set(http::field::sec_websocket_key, key);
        req.set(http::field::sec_websocket_protocol, protocol);
    }));

    // Read before acquiring: afterwards the number of free permits no longer tells whether this
    // dial had to queue.
    const bool contended = dialer->upgrade_permits.available() == 0;
    runtime::Permit permit = co_await dialer->upgrade_permits.acquire();
    if (contended) {
        const auto elapsed = Clock::now() - start;
        // Clamped at 0 so that a negative duration cannot become a huge unsigned number; 0 leads
        // to a spread of 0 and no sleep.
        const auto ns =
            elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
        const std::uint64_t j = upgrade_spread_ms(static_cast<std::uint64_t>(ns));
        // Up to 49 ms, slept with the permit held, so that dials leaving the queue together do not
        // all send at once.
        if (j != 0) co_await runtime::sleep_for(std::chrono::milliseconds(j));
    }

    websocket::response_type res;
    const std::string host = prepared->host_header;
    const std::string path = prepared->path;
    auto [ec] = co_await ws.async_handshake(res, host, path, kTuple);
    // Must come before the error checks, or a cancelled dial would be reported as a failed
    // upgrade.
    rethrow_if_cancelled(ec);
    // Here the node did answer, so the log gets details of its response while the caller gets the
    // short error text.
    if (ec == websocket::error::upgrade_declined) {
        TLOG_WARN(kLogTarget, "[Morph] WS upgrade {} FAIL {}", via, declined_details(res));
        co_return fail(ErrorKind::Other, "ws upgrade: " + ec.message());
    }
    // Takes the transport error as well as the response, so the remaining failures end here; an
    // empty text means the upgrade was accepted.
    const std::string error = upgrade_problem(ec, res, protocol);
    if (!error.empty()) {
        TLOG_WARN(kLogTarget, "[Morph] WS upgrade {} FAIL: {}", via, error);
        co_return fail(ErrorKind::Other, "ws upgrade: " + error);
    }

    TLOG_WARN(kLogTarget, "[Morph] WS upgrade ok status={} ({}ms)", status_text(res.result_int()),
              whole_ms(upgrade_start, Clock::now()));
    // Released as soon as the upgrade is done, so a queued dial can proceed while this stream
    // lives on.
    permit.release();
    MorphStream stream(std::move(impl));
    TLOG_WARN(kLogTarget, "[Morph] dial_conn DONE total={}ms (0-RTT, {} path)", whole_ms(start, Clock::now()),
              via);
    co_return stream;
}

}  // namespace tessel::morph
