/*
 * Gives three layerings of one connection the same read, write and shutdown operations. Each
 * operation looks at the variant and goes to the WebSocket, TLS or plain socket path; a read of 0
 * bytes into a non-empty buffer means the end on all three. The WebSocket path turns messages into
 * a byte stream by keeping the untaken rest in `pending`. The exact and write-all helpers loop
 * over the single operations, while start_read and start_write run them as coroutines for Asio
 * handlers. The reuse checks share idle_state, which expects that no read is in progress.
 */
#include "ovra2/carrier_stream.hpp"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <cstring>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "ovra/socket_connect.hpp"
#include "ovra2/internal.hpp"
#include "runtime/event.hpp"
#include "runtime/timeout.hpp"

namespace tessel::ovra2 {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

// How long a reuse check waits for unread TLS records to show what they are.
constexpr std::chrono::milliseconds kReuseProbe{20};

// A TCP end without a TLS close notification becomes UnexpectedEof, which keeps it apart from the
// orderly end that tls_read returns as 0 bytes.
IoError tls_read_error(const error_code& ec) {
    if (ec == asio::ssl::error::stream_truncated) return {ErrorKind::UnexpectedEof, ec.message()};
    return IoError::from_error_code(ec);
}

// With fragmentation off, each write leaves as one frame, masked and passed to TLS in pieces of
// the write buffer's size. The binary setting has to match the reading side here, which rejects
// text messages.
void apply_ws_settings(WsStream& ws) {
    ws.read_message_max(kWsMaxMessage);
    ws.auto_fragment(false);
    ws.write_buffer_bytes(kWsWriteBufferBytes);
    ws.binary(true);
}

// Whether the TLS layer holds bytes nobody has read: decrypted data, a whole record, or raw
// input not yet parsed.
bool tls_has_unread(TlsStream& tls) {
    // These bytes have already left the kernel, so a poll of the socket does not show them.
    SSL* ssl = tls.native_handle();
    return SSL_has_pending(ssl) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
}

// Unclear arises for the TLS carrier alone, where unread bytes may be harmless session tickets;
// telling them apart takes a read.
enum class IdleState { Open, Closed, Unclear };

// Looks without blocking or consuming anything. A failed poll counts as Closed, so a doubtful
// stream is given up rather than reused.
IdleState idle_state(CarrierStream& s) {
    auto& sock = s.socket();
    if (!sock.is_open()) return IdleState::Closed;
    pollfd p{sock.native_handle(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0) return IdleState::Closed;
    // Tested before readability, so a peer that has closed its sending side retires the stream
    // even when data is still waiting.
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return IdleState::Closed;
    const bool readable = (p.revents & POLLIN) != 0;
    return std::visit(
        [&](auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, CarrierStream::PlainTcp>) {
                // Readable on an idle plain connection means data out of turn or the end of the
                // stream; both rule out reuse.
                return readable ? IdleState::Closed : IdleState::Open;
            } else if constexpr (std::is_same_v<V, CarrierStream::Tls>) {
                return readable || tls_has_unread(*v.tls) ? IdleState::Unclear : IdleState::Open;
            } else {
                // A read of the WebSocket layer cannot be abandoned without failing the stream,
                // so anything unread (a close frame, a ping) retires it.
                if (v.eof || v.pending->size() != 0) return IdleState::Closed;
                return readable || tls_has_unread(v.ws->next_layer()) ? IdleState::Closed : IdleState::Open;
            }
        },
        s.variant());
}

// May return fewer bytes than the buffer holds. An orderly close is a result of 0, not an error.
asio::awaitable<Result<std::size_t>> tls_read(TlsStream& tls, std::span<std::uint8_t> buf) {
    auto [ec, n] = co_await tls.async_read_some(asio::buffer(buf.data(), buf.size()), as_tuple_awaitable);
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return fail(tls_read_error(ec));
    co_return n;
}

// Copies what fits and leaves the rest: with 10 bytes pending and a buffer of 4, it returns 4 and
// keeps 6 for the next call.
std::size_t take_pending(boost::beast::flat_buffer& pending, std::span<std::uint8_t> buf) {
    const auto data = pending.data();
    const std::size_t n = std::min(data.size(), buf.size());
    std::memcpy(buf.data(), data.data(), n);
    pending.consume(n);
    return n;
}

// Whole messages are read, so that a message over the limit fails before any of it is handed
// out; message boundaries mean nothing to the reader.
asio::awaitable<Result<std::size_t>> wss_poll_read(CarrierStream::WebSocket& w, std::span<std::uint8_t> buf) {
    auto& pending = *w.pending;
    // Leftovers are served before the network is touched. A message of 100000 bytes read through a
    // 16384-byte buffer gives six full reads and a last one of 1696.
    if (pending.size() != 0) co_return take_pending(pending, buf);
    for (;;) {
        if (w.eof) co_return 0;
        pending.clear();
        auto [ec, n] = co_await w.ws->async_read(pending, as_tuple_awaitable);
        if (ec) {
            pending.clear();
            // A close frame and the end of the TLS stream are a normal end. An aborted read counts
            // as one only if the WebSocket is no longer open; otherwise it is returned as an
            // error.
            const bool closed = ec == websocket::error::closed || ec == asio::error::eof ||
                                (ec == asio::error::operation_aborted && !w.ws->is_open());
            if (closed) {
                // Remembered so that later reads return 0 without calling the WebSocket layer
                // again.
                w.eof = true;
                co_return 0;
            }
            co_return fail(wss_io_error(ec));
        }
        // The kind is known once the message is complete, so the whole message is dropped and none
        // of it reaches the reader.
        if (w.ws->got_text()) {
            pending.clear();
            co_return fail(ErrorKind::InvalidData, "unexpected ovra2 wss frame type");
        }
        if (n > kWsMaxMessage) {
            pending.clear();
            co_return fail(ErrorKind::InvalidData, "ovra2 wss frame too large");
        }
        if (pending.size() != 0) co_return take_pending(pending, buf);
        // An empty message carries nothing: wait for the next.
    }
}

asio::awaitable<Result<std::size_t>> wss_poll_write(CarrierStream::WebSocket& w,
                                                    std::span<const std::uint8_t> data) {
    // Without this an empty write would send an empty message.
    if (data.empty()) co_return 0;
    // The rest is left to the caller: of 100000 bytes the first call takes 65536, and
    // write_all_carrier sends the other 34464 as a second message.
    const std::size_t n = std::min(data.size(), kWsMaxWriteMessage);
    auto [ec, written] = co_await w.ws->async_write(asio::buffer(data.data(), n), as_tuple_awaitable);
    if (ec) co_return fail(wss_io_error(ec));
    co_return written;
}

// Sends the close notification at most once and returns without waiting for the peer's, so the
// reading direction can go on.
asio::awaitable<Status> tls_close_notify(TlsStream& tls) {
    SSL* ssl = tls.native_handle();
    const int prior = SSL_get_shutdown(ssl);
    if (prior & SSL_SENT_SHUTDOWN) co_return Status{};
    struct Done {
        runtime::Event event;
        error_code ec;
    };
    // Shared with the completion handler, which may still run after the waiting coroutine has been
    // destroyed.
    auto done = std::make_shared<Done>();
    // The TLS layer's shutdown sends the close notification and then waits for the peer's. With
    // the peer's marked as received it stops after sending; the mark is lifted again before
    // anything else can run, so reads on the other direction go on as before.
    SSL_set_shutdown(ssl, prior | SSL_RECEIVED_SHUTDOWN);
    // A plain callback is used so that control comes back here right after the start; awaiting the
    // shutdown directly would suspend with the altered flags still set.
    tls.async_shutdown([done](const error_code& ec) {
        done->ec = ec;
        done->event.set();
    });
    // Goes back to the earlier flags plus "sent". If the peer's notification had really arrived
    // before, it is part of `prior` and stays marked.
    SSL_set_shutdown(ssl, prior | SSL_SENT_SHUTDOWN);
    co_await done->event.wait();
    if (done->ec && done->ec != asio::error::eof) co_return fail(IoError::from_error_code(done->ec));
    co_return Status{};
}

Status shutdown_send(TcpSocket& sock) {
    error_code ec;
    sock.shutdown(TcpSocket::shutdown_send, ec);
    if (ec && ec != asio::error::not_connected) return fail(IoError::from_error_code(ec));
    return {};
}

// Error codes for the Asio stream interface: OS errors keep their code, the others their kind.
class CarrierErrorCategory final : public boost::system::error_category {
  public:
    const char* name() const noexcept override { return "ovra2 carrier"; }
    std::string message(int ev) const override {
        return std::string(error_kind_name(static_cast<ErrorKind>(ev)));
    }
};

// An error_code keeps a pointer to its category, so all codes must refer to this one long-lived
// object.
const CarrierErrorCategory& carrier_category() {
    static const CarrierErrorCategory c;
    return c;
}

// The order decides: an OS code wins over the kind. A truncated stream goes back to Asio's own
// code, so a TLS client running over the carrier sees what it would see on a bare socket.
error_code to_error_code(const IoError& e) {
    if (e.os_code != 0) return {e.os_code, boost::system::system_category()};
    if (e.kind == ErrorKind::UnexpectedEof) return asio::ssl::error::stream_truncated;
    return {static_cast<int>(e.kind), carrier_category()};
}

using IoOutcome = std::pair<error_code, std::size_t>;

// Asio streams signal the end by an eof error, so 0 bytes for a non-empty buffer is translated;
// for an empty buffer 0 stays a success.
asio::awaitable<IoOutcome> read_for_handler(CarrierStream* s, asio::mutable_buffer b) {
    auto r = co_await carrier_poll_read(*s, {static_cast<std::uint8_t*>(b.data()), b.size()});
    if (!r) co_return IoOutcome{to_error_code(r.error()), 0};
    if (*r == 0 && b.size() != 0) co_return IoOutcome{asio::error::eof, 0};
    co_return IoOutcome{error_code{}, *r};
}

asio::awaitable<IoOutcome> write_for_handler(CarrierStream* s, asio::const_buffer b) {
    auto r = co_await carrier_poll_write(*s, {static_cast<const std::uint8_t*>(b.data()), b.size()});
    if (!r) co_return IoOutcome{to_error_code(r.error()), 0};
    co_return IoOutcome{error_code{}, *r};
}

// An exception from the coroutine, such as one raised by cancellation, reaches the handler as
// operation_aborted with 0 bytes. The dispatch runs the handler on its own associated executor.
// The handler is moved out, so the result can be called once.
template <class Handler>
auto complete_with(Handler handler) {
    return [h = std::move(handler)](std::exception_ptr e, IoOutcome r) mutable {
        if (e) r = {asio::error::operation_aborted, 0};
        asio::dispatch(asio::append(std::move(h), r.first, r.second));
    };
}

}  // namespace

// Each layer sits on the heap behind a unique_ptr, so moving a CarrierStream leaves the socket,
// TLS and WebSocket objects at their addresses.
CarrierStream::CarrierStream(TcpSocket socket)
    : v_(PlainTcp{std::make_unique<TcpSocket>(std::move(socket))}) {}
CarrierStream::CarrierStream(std::unique_ptr<TlsStream> tls) : v_(Tls{std::move(tls)}) {}
// The settings go on here, after the upgrade, and before any message is read or written through
// this class. The buffer can hold one message of the largest size accepted.
CarrierStream::CarrierStream(std::unique_ptr<WsStream> ws)
    : v_(WebSocket{std::move(ws), std::make_unique<boost::beast::flat_buffer>(kWsMaxMessage)}) {
    apply_ws_settings(*std::get<WebSocket>(v_).ws);
}
// A moved-from stream keeps its alternative with a null pointer inside, so it may be destroyed or
// assigned to, but socket() and the I/O operations must not be called on it.
CarrierStream::CarrierStream(CarrierStream&&) noexcept = default;
CarrierStream& CarrierStream::operator=(CarrierStream&&) noexcept = default;
CarrierStream::~CarrierStream() = default;

// The indices follow the order of types in the variant; reordering them there changes the answer
// here.
CarrierKind CarrierStream::kind() const {
    switch (v_.index()) {
        case 1:
            return CarrierKind::CarrierTls;
        case 2:
            return CarrierKind::HoneyPotWss;
        default:
            return CarrierKind::Native;
    }
}

// Reaches through one layer for TLS and two for WebSocket. Reading or writing on the result
// directly would bypass those layers and break their record or frame sequence.
TcpSocket& CarrierStream::socket() {
    return std::visit(
        [](auto& v) -> TcpSocket& {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, PlainTcp>)
                return *v.socket;
            else if constexpr (std::is_same_v<V, Tls>)
                return v.tls->next_layer();
            else
                return v.ws->next_layer().next_layer();
        },
        v_);
}

// The coroutine keeps `this` and the caller's buffer, so the stream must be neither moved nor
// destroyed before the handler has run.
void CarrierStream::start_read(asio::mutable_buffer b, asio::any_io_executor ex, IoHandler handler) {
    // Read before the handler is moved away; binding it to the coroutine lets a cancellation of
    // the caller's operation reach the read underneath.
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::co_spawn(ex, read_for_handler(this, b),
                   asio::bind_cancellation_slot(slot, complete_with(std::move(handler))));
}

void CarrierStream::start_write(asio::const_buffer b, asio::any_io_executor ex, IoHandler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::co_spawn(ex, write_for_handler(this, b),
                   asio::bind_cancellation_slot(slot, complete_with(std::move(handler))));
}

asio::awaitable<Result<std::size_t>> carrier_poll_read(CarrierStream& s, std::span<std::uint8_t> buf) {
    // Answered at once: with an empty buffer the WebSocket path would otherwise wait for a message
    // it could hand nothing of to the caller.
    if (buf.empty()) co_return 0;
    auto& v = s.variant();
    if (auto* w = std::get_if<CarrierStream::WebSocket>(&v)) {
        auto r = co_await wss_poll_read(*w, buf);
        co_return r;
    }
    if (auto* t = std::get_if<CarrierStream::Tls>(&v)) {
        auto r = co_await tls_read(*t->tls, buf);
        co_return r;
    }
    auto& sock = *std::get<CarrierStream::PlainTcp>(v).socket;
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf.data(), buf.size()), as_tuple_awaitable);
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return fail(IoError::from_error_code(ec));
    co_return n;
}

// One write, which may take less than all of `data`; a caller that needs everything sent uses
// write_all_carrier.
asio::awaitable<Result<std::size_t>> carrier_poll_write(CarrierStream& s,
                                                        std::span<const std::uint8_t> data) {
    if (data.empty()) co_return 0;
    auto& v = s.variant();
    if (auto* w = std::get_if<CarrierStream::WebSocket>(&v)) {
        auto r = co_await wss_poll_write(*w, data);
        co_return r;
    }
    const auto buf = asio::buffer(data.data(), data.size());
    error_code ec;
    std::size_t n = 0;
    if (auto* t = std::get_if<CarrierStream::Tls>(&v)) {
        std::tie(ec, n) = co_await t->tls->async_write_some(buf, as_tuple_awaitable);
    } else {
        std::tie(ec, n) =
            co_await std::get<CarrierStream::PlainTcp>(v).socket->async_write_some(buf, as_tuple_awaitable);
    }
    if (ec) co_return fail(IoError::from_error_code(ec));
    co_return n;
}

asio::awaitable<Status> carrier_poll_flush(CarrierStream&) {
    co_return Status{};
}

asio::awaitable<Status> carrier_shutdown(CarrierStream& s) {
    auto& v = s.variant();
    // WebSocket has no half-close: a close frame starts the end of both directions, so the call
    // succeeds without sending one.
    if (std::holds_alternative<CarrierStream::WebSocket>(v)) co_return Status{};
    if (auto* t = std::get_if<CarrierStream::Tls>(&v)) {
        // The notification must go first, since nothing can be sent once the TCP sending side is
        // shut. If it fails, the TCP shutdown is skipped and the error returned.
        auto notified = co_await tls_close_notify(*t->tls);
        if (!notified) co_return notified;
    }
    co_return shutdown_send(s.socket());
}

// Collects short reads: a buffer of 5 may be filled by 2 bytes and then 3. After a failure the
// bytes already taken are gone from the stream, so the call cannot simply be repeated.
asio::awaitable<Status> read_exact_carrier(CarrierStream& s, std::span<std::uint8_t> buf) {
    std::size_t filled = 0;
    while (filled < buf.size()) {
        auto r = co_await carrier_poll_read(s, buf.subspan(filled));
        if (!r) co_return fail(std::move(r.error()));
        if (*r == 0) co_return fail(ErrorKind::UnexpectedEof, "early eof");
        filled += *r;
    }
    co_return Status{};
}

asio::awaitable<Status> write_all_carrier(CarrierStream& s, std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        auto r = co_await carrier_poll_write(s, data.subspan(done));
        if (!r) co_return fail(std::move(r.error()));
        // Without this check a write that takes nothing would repeat forever.
        if (*r == 0) co_return fail(ErrorKind::WriteZero, "write zero");
        done += *r;
    }
    co_return Status{};
}

IoError wss_io_error(const error_code& ec) {
    return {ErrorKind::Other, "ovra2 wss: " + ec.message()};
}

void carrier_move_to(CarrierStream& s, const asio::any_io_executor& ex) { ovra::move_socket_to(s.socket(), ex); }

bool carrier_socket_open(CarrierStream& s) {
    // Unclear counts as open, so a sweep keeps a TLS stream with unread records and leaves the
    // decision to carrier_reusable.
    return idle_state(s) != IdleState::Closed;
}

asio::awaitable<bool> carrier_reusable(CarrierStream& s) {
    const auto state = idle_state(s);
    // Past this line the carrier is TLS, which the std::get below relies on.
    if (state != IdleState::Unclear) co_return state == IdleState::Open;
    // Unread TLS records on an idle stream: a close notification or an alert ends the read at
    // once, data means the node spoke out of turn, and a read still waiting after the probe saw
    // only records that carry no data (session tickets). Abandoning that read leaves the TLS
    // stream as it was.
    auto& tls = *std::get<CarrierStream::Tls>(s.variant()).tls;
    // One byte is enough, since data of any length rules the stream out. The byte is lost, which
    // does no harm because the stream is then not reused.
    std::array<std::uint8_t, 1> byte{};
    auto probe = tls_read(tls, byte);
    auto r = co_await runtime::with_timeout(std::move(probe), kReuseProbe);
    // No value means the 20 ms ran out with the read still waiting, which makes the stream
    // reusable. A read that finished, with data, an orderly close or an error, makes it false.
    co_return !r.has_value();
}

}  // namespace tessel::ovra2
