/*
 * Takes one candidate from TCP connect to a stream that has exchanged hellos. open_carrier
 * connects, lets one of the two carrier builders wrap the socket unless the carrier is native,
 * then writes the client hello and reads the node's answer. Failures inside a builder are reported
 * through CarrierContext, those of the connect and the hellos through ready_failed, and an invalid
 * server name is returned with no report. After a failed network step stop_if_cancelled runs
 * before the report, so a dropped attempt leaves by exception and records nothing.
 */
#include "ovra2/carrier_open.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket.hpp>

#include "crypto/random.hpp"
#include "net/target.hpp"
#include "ovra/dialer.hpp"
#include "ovra2/internal.hpp"
#include "ovra2/records.hpp"
#include "ovra2/tls_config.hpp"
#include "ovra2/white_space.hpp"

namespace tessel::ovra2 {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

void set_phase(const OpenPhase& phase, OpenPhaseValue v) {
    // Relaxed order is enough for a bare progress number: a reader must not conclude from it that
    // other data of the attempt is visible.
    phase->store(static_cast<std::uint8_t>(v), std::memory_order_relaxed);
}

// Failures are ignored: the connection works without them, only less well.
void tune_socket(TcpSocket& sock) {
    const int fd = sock.native_handle();
    // The first keepalive probe goes out after 30 idle seconds and further ones every 10 seconds;
    // how many may go unanswered stays the system's setting.
    const int on = 1, idle = 30, interval = 10;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

// The name comes from the configuration and not from the candidate being dialled, so all
// candidates of one configuration present the same name. A carrier_sni of nothing but white space
// counts as unset: the host part of `server` is used.
std::string carrier_server_name(const Ovra2ClientConfig& config) {
    const auto sni = trim_white_space(config.carrier_sni);
    if (!sni.empty()) return std::string(sni);
    return carrier_host(config.server);
}

// The remainder is 0 to 600, so the result is 400 to 1000 inclusive and fits 16 bits.
std::uint16_t padding_length() {
    return static_cast<std::uint16_t>(crypto::random_u32() % 601 + 400);
}

// Each record draws its own length, so the eight requested lengths add up to between 3200 and
// 8000.
Bytes padding_flight() {
    Bytes out;
    for (int i = 0; i < kPaddingRecords; ++i) {
        const auto record = build_padding_record(padding_length());
        out.insert(out.end(), record.begin(), record.end());
    }
    return out;
}

// Owns the socket from here on: on failure the stream is destroyed with the coroutine and the
// connection closes. `ctx` is held by value so that the context outlives the handshake.
asio::awaitable<Result<std::unique_ptr<TlsStream>>> tls_handshake(TcpSocket sock, SharedTlsContext ctx,
                                                                  std::string server_name) {
    auto tls = std::make_unique<TlsStream>(std::move(sock), *ctx);
    // Must come before the handshake, since the server name travels in the first message sent.
    if (auto prepared = begin_client_session(tls->native_handle(), server_name); !prepared)
        co_return fail(std::move(prepared.error()));
    auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::client, as_tuple_awaitable);
    if (ec) co_return fail(IoError::from_error_code(ec));
    co_return tls;
}

// A URL "wss://<name><path>" that a URL parser would refuse: an IPv6 address needs brackets
// there, and the path must not hold blanks or control characters.
std::optional<std::string> wss_url_problem(std::string_view name, std::string_view path) {
    if (name.find(':') != std::string_view::npos) return "invalid URL authority: wss://" + std::string(name);
    // The cast matters where char is signed: byte 0xC3 would be -61, compare below 0x20 and be
    // refused, although bytes from 0x80 up are let through.
    for (char c : path)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return "invalid URL path: " + std::string(path);
    return std::nullopt;
}

// The standard phrase for the code wins over the server's own text: a 403 reads "Forbidden"
// whatever the server wrote. A code without a standard phrase shows the server's text, or
// "Unknown" if that is empty.
std::string status_text(const websocket::response_type& res) {
    const auto reason = beast::http::obsolete_reason(res.result());
    if (reason != "<unknown-status>") return std::string(reason);
    if (!res.reason().empty()) return std::string(res.reason());
    return "Unknown";
}

// An attempt the race dropped ends without a report: its failure is the cancellation, which says
// nothing about the node.
asio::awaitable<void> stop_if_cancelled() {
    // Throws instead of returning an error, so that the exception skips the report that follows
    // each call and unwinds through open_carrier.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

// Holds references into open_carrier's frame. The builders may use it because open_carrier awaits
// them in place; it must not be kept beyond that.
struct CarrierContext {
    const Ovra2ClientConfig& config;
    const EntryAttempt& attempt;
    std::string_view kind;
    EntryRaceState& state;

    std::unexpected<IoError> carrier_failed(IoError e) const {
        state.note_carrier_failed(attempt, kind, e);
        return std::unexpected(std::move(e));
    }
};

// Validates the name before any TLS work, then runs the handshake and sends the padding. The
// padding therefore precedes the client hello, which open_carrier writes once this returns.
asio::awaitable<Result<CarrierStream>> open_tls_carrier(TcpSocket sock, const CarrierContext& cx) {
    const auto name = carrier_server_name(cx.config);
    if (!is_valid_server_name(name))
        co_return fail(ErrorKind::InvalidInput, "bad ovra2 carrier_tls sni: " + name);
    auto ctx = carrier_tls_client_config(cx.config.insecure_skip_verify);
    auto tls = co_await tls_handshake(std::move(sock), std::move(ctx), name);
    if (!tls) {
        co_await stop_if_cancelled();
        co_return cx.carrier_failed({ErrorKind::Other, "carrier_tls: " + tls.error().text});
    }
    CarrierStream stream(std::move(*tls));
    // All eight padding records in one write.
    const auto padding = padding_flight();
    if (auto w = co_await write_all_carrier(stream, padding); !w) {
        co_await stop_if_cancelled();
        co_return cx.carrier_failed(std::move(w.error()));
    }
    co_return stream;
}

// Runs TLS first and the WebSocket upgrade inside it. The token and the URL are checked in
// between, so a failure in either ends the attempt before an upgrade request is sent.
asio::awaitable<Result<CarrierStream>> open_wss_carrier(TcpSocket sock, const CarrierContext& cx) {
    const auto name = carrier_server_name(cx.config);
    if (!is_valid_server_name(name))
        co_return fail(ErrorKind::InvalidInput, "bad ovra2 honey_pot_wss host: " + name);
    auto ctx = wss_tls_client_config(cx.config.insecure_skip_verify);
    auto tls = co_await tls_handshake(std::move(sock), std::move(ctx), name);
    if (!tls) {
        co_await stop_if_cancelled();
        co_return cx.carrier_failed({ErrorKind::Other, "honey_pot_wss tls: " + tls.error().text});
    }

    const auto path = ws_path_or_default(cx.config.ws_path);
    auto token = sync_token(cx.config.edge_psk);
    if (!token) co_return cx.carrier_failed(std::move(token.error()));
    // The path goes into the request line of the upgrade, where a blank or a line break would end
    // the target early.
    if (auto problem = wss_url_problem(name, path))
        co_return cx.carrier_failed({ErrorKind::Other, "ovra2 wss: " + *problem});

    auto ws = std::make_unique<WsStream>(std::move(**tls));
    // The decorator runs while the handshake builds its request, so it has to be set before
    // async_handshake; it keeps its own copy of the token.
    ws->set_option(websocket::stream_base::decorator([token = *token](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, kBrowserUserAgent);
        req.set("X-Sync-Token", token);
    }));
    websocket::response_type res;
    auto [ec] = co_await ws->async_handshake(res, name, path, as_tuple_awaitable);
    if (ec) {
        co_await stop_if_cancelled();
        // A refusal by the server is reported with its status, for example "ovra2 wss upgrade
        // status=403 Forbidden". An answer of 101 can still fail, say on a wrong accept key, and
        // then the handshake's own error is reported.
        if (res.result_int() != 0 && res.result() != beast::http::status::switching_protocols)
            co_return cx.carrier_failed(
                {ErrorKind::PermissionDenied,
                 fmt::format("ovra2 wss upgrade status={:03} {}", res.result_int(), status_text(res))});
        co_return cx.carrier_failed(wss_io_error(ec));
    }
    co_return CarrierStream(std::move(ws));
}

// Reports failures outside the carrier builders: the TCP connect and both hellos, for a native
// carrier as well.
std::unexpected<IoError> ready_failed(EntryRaceState& state, const EntryAttempt& attempt,
                                      std::string_view kind, IoError e) {
    state.note_ready_failed(attempt, kind, e);
    return std::unexpected(std::move(e));
}

}  // namespace

OpenPhase new_open_phase() {
    return std::make_shared<std::atomic<std::uint8_t>>(static_cast<std::uint8_t>(OpenPhaseValue::Connect));
}

// Takes the raw number as loaded from the atomic. The case labels repeat the values of
// OpenPhaseValue and must change with them.
std::string_view open_phase_name(std::uint8_t value) {
    switch (value) {
        case 1:
            return "connect";
        case 2:
            return "write_hello";
        case 3:
            return "read_header";
        case 4:
            return "read_body";
        case 5:
            return "done";
        default:
            return "unknown";
    }
}

std::string carrier_host(std::string_view server) {
    return std::string(net::split_host_port_text(server).host);
}

// The arguments taken by value live in the coroutine frame across every suspension; `state` is a
// reference and must outlive the attempt.
asio::awaitable<Result<CarrierOpen>> open_carrier(std::string candidate, EntryAttempt attempt,
                                                  SharedOvra2Config config, OpenPhase phase,
                                                  EntryRaceState& state) {
    const auto kind = carrier_kind_name(config->carrier);
    // The phase is shared, so an attempt that starts late can set it back from a further step.
    set_phase(phase, OpenPhaseValue::Connect);
    auto connected = co_await ovra::resolve_and_connect(std::move(candidate));
    if (!connected) {
        co_await stop_if_cancelled();
        co_return ready_failed(state, attempt, kind, std::move(connected.error()));
    }
    TcpSocket sock = std::move(*connected);
    tune_socket(sock);

    // Taken after the TCP connect, so the time reported for the carrier leaves the connect out.
    const auto carrier_start = Clock::now();
    const CarrierContext cx{*config, attempt, kind, state};
    std::optional<CarrierStream> stream;
    bool retain = true;
    if (config->carrier == CarrierKind::Native) {
        stream.emplace(std::move(sock));
    } else {
        Result<CarrierStream> built = fail(ErrorKind::Other, "no carrier");
        if (config->carrier == CarrierKind::CarrierTls)
            built = co_await open_tls_carrier(std::move(sock), cx);
        else
            built = co_await open_wss_carrier(std::move(sock), cx);
        // No report here: the builder has already made it, or returned a bad name that is not to
        // be reported.
        if (!built) co_return fail(std::move(built.error()));
        stream.emplace(std::move(*built));
        // Reported before the hellos, so one attempt can count as carrier ready and still end in
        // ready_failed.
        retain = state.note_carrier_ready(attempt, kind, Clock::now() - carrier_start);
    }

    // Time and random bytes are taken anew for each attempt, after the carrier is up, so a slow
    // handshake does not age the timestamp.
    ClientAuthFields fields;
    fields.node_id = config->node_id;
    fields.client_id = config->client_id;
    fields.random = crypto::random_array<12>();
    fields.unix_seconds = unix_seconds(std::chrono::system_clock::now());
    const auto auth = build_client_auth(fields, config->edge_psk);
    // Until here the phase was Connect, so TLS and upgrade time counts as "connect".
    set_phase(phase, OpenPhaseValue::WriteHello);
    auto hello = wrap_client_hello(auth);
    // Nothing was awaited since the last check, so no cancellation test precedes this report.
    if (!hello) co_return ready_failed(state, attempt, kind, std::move(hello.error()));
    if (auto w = co_await write_all_carrier(*stream, *hello); !w) {
        co_await stop_if_cancelled();
        co_return ready_failed(state, attempt, kind, std::move(w.error()));
    }

    // The node's server hello: a record header and a body, read and not interpreted.
    set_phase(phase, OpenPhaseValue::ReadHeader);
    std::array<std::uint8_t, record_header_size> header{};
    if (auto r = co_await read_exact_carrier(*stream, header); !r) {
        co_await stop_if_cancelled();
        co_return ready_failed(state, attempt, kind, std::move(r.error()));
    }
    set_phase(phase, OpenPhaseValue::ReadBody);
    // The body must be read to its last byte even though it is discarded: leftover bytes would
    // reach the next reader as the start of the node's data.
    std::vector<std::uint8_t> body(record_body_length(header));
    if (!body.empty()) {
        if (auto r = co_await read_exact_carrier(*stream, body); !r) {
            co_await stop_if_cancelled();
            co_return ready_failed(state, attempt, kind, std::move(r.error()));
        }
    }
    set_phase(phase, OpenPhaseValue::Done);
    co_return CarrierOpen{std::move(*stream), retain};
}

}  // namespace tessel::ovra2
