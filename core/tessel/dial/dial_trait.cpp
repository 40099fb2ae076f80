/*
 * Sends dialing, reading, writing, shutdown and closing to one of three protocol clients, chosen
 * by the alternative a std::variant holds. A caller copies the current handle out of the slot,
 * passes it to dial_target and gets a stream with the count of initial bytes already sent; it then
 * relays through the dial_stream functions. A node switch replaces the handle under the write lock
 * and closes the old dialer afterwards, so a dial under way keeps its object alive but can fail
 * with a closed error.
 */
#include "tessel/dial/dial_trait.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <boost/beast/websocket/stream.hpp>

#include "net/target.hpp"

namespace tessel {
namespace {

// Merges several lambdas into one visitor for std::visit by inheriting their call operators. A
// variant alternative without a matching lambda is a compile error, so a new protocol cannot be
// forgotten in the visits below.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

SharedDialer make_dialer(Dialer::Variant v, std::shared_ptr<const void> hold) {
    return std::make_shared<const Dialer>(std::move(v), std::move(hold));
}

// The handle is copied into the result before the guard goes out of scope, so the copy is made
// under the read lock. The caller's copy then keeps the dialer alive even if a swap follows at
// once.
boost::asio::awaitable<SharedDialer> DialerSlot::current() {
    auto guard = co_await lock_.read();
    co_return dialer_;
}

// After the exchange `next` holds the old handle, which is handed out rather than dropped here. A
// last reference is therefore never destroyed under the write lock.
boost::asio::awaitable<SharedDialer> DialerSlot::swap(SharedDialer next) {
    auto guard = co_await lock_.write();
    std::swap(dialer_, next);
    co_return next;
}

// swap has released the lock by the time it returns, so new dials already get `next` while the old
// dialer closes. Closing first would let dials pick up a closed dialer from the slot. The old
// handle is null if the slot held none.
boost::asio::awaitable<void> replace_dialer(DialerSlot& slot, SharedDialer next) {
    auto old = co_await slot.swap(std::move(next));
    if (old) close_dialer(*old);
}

// For the name "[::1]" the first kept index is 1 and the last is 3, so substr(1, 3) gives "::1". A
// name made up of brackets alone gives an empty string, and brackets inside a name stay.
std::string ovra2_host(const net::Target& target) {
    std::string host = target.host_text();
    if (!target.name()) return host;
    const auto first = host.find_first_not_of("[]");
    if (first == std::string::npos) return {};
    return host.substr(first, host.find_last_not_of("[]") - first + 1);
}

namespace {

using MorphDialerPtr = std::shared_ptr<morph::MorphDialer>;
using AnyTlsPoolPtr = std::shared_ptr<anytls::AnyTLSPool>;

boost::asio::awaitable<Result<DialResult>> dial_ovra2(ovra2::SharedOvra2Pool pool, net::Target target,
                                                      std::span<const std::uint8_t> initial) {
    // The dial takes its own copy of the initial bytes, so the span is not read again once this
    // copy is made.
    std::vector<std::uint8_t> bytes(initial.begin(), initial.end());
    auto dial = ovra2::ovra2_dial(std::move(pool), ovra2_host(target), target.port(), std::move(bytes));
    auto stream = co_await std::move(dial);
    if (!stream) co_return fail(std::move(stream.error()));
    // The target hello carries every initial byte.
    co_return DialResult{DialStream(DialStream::Variant(std::move(*stream))), initial.size()};
}

boost::asio::awaitable<Result<DialResult>> dial_morph(MorphDialerPtr dialer, net::Target target,
                                                      std::span<const std::uint8_t> initial) {
    auto dial = morph::morph_dial_entry(std::move(dialer), std::move(target), initial);
    auto dialed = co_await std::move(dial);
    if (!dialed) co_return fail(std::move(dialed.error()));
    // The caller skips this many bytes and writes the rest itself, so the count must not pass the
    // end of its buffer: with 100 initial bytes, a reported 120 becomes 100.
    const auto consumed = std::min(dialed->consumed, initial.size());
    co_return DialResult{DialStream(DialStream::Variant(std::move(dialed->stream))), consumed};
}

// The initial bytes are not part of an AnyTLS dial; the caller writes them all.
boost::asio::awaitable<Result<DialResult>> dial_anytls(AnyTlsPoolPtr pool, net::Target target,
                                                       AnyTlsSession session) {
    // Both calls give the same awaitable type, and only the chosen one is created. The 0 returned
    // below tells the caller that none of its initial bytes has been sent.
    auto dial = session == AnyTlsSession::Own ? anytls::anytls_fresh_session(std::move(pool), std::move(target))
                                              : anytls::dial_conn(std::move(pool), std::move(target));
    auto stream = co_await std::move(dial);
    if (!stream) co_return fail(std::move(stream.error()));
    co_return DialResult{DialStream(DialStream::Variant(std::move(*stream))), 0};
}

boost::asio::awaitable<Result<std::size_t>> read_anytls(anytls::AnyTLSStream& stream,
                                                        std::span<std::uint8_t> buffer) {
    co_return co_await anytls::anytls_stream_poll_read(stream, buffer);
}

// Repeats the stream's own write on what it has not taken yet.
template <class WriteSome>
boost::asio::awaitable<Status> write_each(WriteSome write_some, std::span<const std::uint8_t> bytes) {
    // With 10 bytes of which the first write takes 4, the next pass offers the remaining 6. A
    // write of 0 ends in an error, as repeating it could loop forever, and the min keeps subspan
    // within range. `write_some` is held by value in this coroutine's frame, so the callers below
    // can pass a temporary lambda; the stream it refers to must outlive the write.
    while (!bytes.empty()) {
        auto n = co_await write_some(bytes);
        if (!n) co_return fail(std::move(n.error()));
        if (*n == 0) co_return fail(ErrorKind::WriteZero, "write zero");
        bytes = bytes.subspan(std::min(*n, bytes.size()));
    }
    co_return Status{};
}

boost::asio::awaitable<Status> write_all_ovra2(ovra2::CarrierStream& carrier,
                                               std::span<const std::uint8_t> bytes) {
    auto writing = write_each(
        [&carrier](std::span<const std::uint8_t> b) { return ovra2::carrier_poll_write(carrier, b); }, bytes);
    // A failed write returns here and skips the flush. An empty span passes through write_each as
    // success, so the flush still runs.
    if (auto written = co_await std::move(writing); !written) co_return written;
    // TLS and WebSocket carriers may hold what was written until flushed.
    co_return co_await ovra2::carrier_poll_flush(carrier);
}

boost::asio::awaitable<Status> write_all_morph(morph::MorphStream& stream,
                                               std::span<const std::uint8_t> bytes) {
    auto writing = write_each([&stream](std::span<const std::uint8_t> b) { return stream.write(b); }, bytes);
    co_return co_await std::move(writing);
}

boost::asio::awaitable<Status> write_all_anytls(anytls::AnyTLSStream& stream,
                                                std::span<const std::uint8_t> bytes) {
    auto writing = write_each(
        [&stream](std::span<const std::uint8_t> b) { return anytls::anytls_stream_poll_write(stream, b); },
        bytes);
    co_return co_await std::move(writing);
}

// Exists so that the Morph branch of dial_stream_shutdown returns the same awaitable type as the
// others, which std::visit requires.
boost::asio::awaitable<Status> nothing_to_shut_down() {
    co_return Status{};
}

// A port a listener could not read is refused in the words of the client that would have read it;
// port 0 itself, and any port ovra2 is given, as a bad target port.
std::string port_refusal(const Dialer::Variant& client, net::PortFault fault) {
    // For an unreadable port, AnyTLS adds the reason and Morph says just "bad port"; a missing one
    // reads "missing port" for both. An ovra2 dialer gets "bad target port" whatever the fault.
    const bool anytls = std::holds_alternative<AnyTlsPoolPtr>(client);
    const bool morph = std::holds_alternative<MorphDialerPtr>(client);
    if (fault == net::PortFault::None || !(anytls || morph)) return "bad target port";
    if (fault == net::PortFault::Missing) return "missing port";
    if (morph) return "bad port";
    return fmt::format("bad port: {}", net::port_fault_reason(fault));
}

}  // namespace

// `dialer` is held by value in this coroutine's frame, so the protocol client and whatever the
// dialer holds stay alive until the dial ends, even if the slot is switched meanwhile.
boost::asio::awaitable<Result<DialResult>> dial_target(SharedDialer dialer, net::Target target,
                                                       std::span<const std::uint8_t> initial,
                                                       AnyTlsSession anytls) {
    // Nothing listens on port 0; a listener that could not read a port passes it on as 0.
    if (target.port() == 0)
        co_return fail(ErrorKind::InvalidInput, port_refusal(dialer->variant(), target.port_fault()));
    // The lambdas are plain functions that only create an awaitable, and an Asio awaitable does
    // not run until it is awaited. By then the visitor is gone, so the helpers take the pool or
    // dialer and the target by value into their own frames. `initial` stays a view of the caller's
    // buffer.
    auto dial = std::visit(
        Overloaded{
            [&](const ovra2::SharedOvra2Pool& pool) { return dial_ovra2(pool, std::move(target), initial); },
            [&](const MorphDialerPtr& morph) { return dial_morph(morph, std::move(target), initial); },
            [&](const AnyTlsPoolPtr& pool) { return dial_anytls(pool, std::move(target), anytls); },
        },
        dialer->variant());
    co_return co_await std::move(dial);
}

// `stream` and `buffer` are only referred to, so both must stay in place until the read completes.
// The alternative is chosen once, before the wait.
boost::asio::awaitable<Result<std::size_t>> dial_stream_read(DialStream& stream,
                                                             std::span<std::uint8_t> buffer) {
    auto read = std::visit(Overloaded{
                               [&](ovra2::CarrierStream& s) { return ovra2::carrier_poll_read(s, buffer); },
                               [&](morph::MorphStream& s) { return s.read(buffer); },
                               [&](anytls::AnyTLSStream& s) { return read_anytls(s, buffer); },
                           },
                           stream.variant());
    co_return co_await std::move(read);
}

boost::asio::awaitable<Status> dial_stream_write_all(DialStream& stream,
                                                     std::span<const std::uint8_t> bytes) {
    auto write = std::visit(Overloaded{
                                [&](ovra2::CarrierStream& s) { return write_all_ovra2(s, bytes); },
                                [&](morph::MorphStream& s) { return write_all_morph(s, bytes); },
                                [&](anytls::AnyTLSStream& s) { return write_all_anytls(s, bytes); },
                            },
                            stream.variant());
    co_return co_await std::move(write);
}

namespace {

// A socket error counts as something to read: the next read then meets the error at once, where a
// false would suggest that it has to wait.
bool socket_has_bytes(ovra2::TcpSocket& s) {
    boost::system::error_code ec;
    const std::size_t n = s.available(ec);
    return ec || n > 0;
}

bool carrier_buffered(ovra2::CarrierStream& c) {
    return std::visit(Overloaded{
                          [](ovra2::CarrierStream::PlainTcp& t) { return socket_has_bytes(*t.socket); },
                          [](ovra2::CarrierStream::Tls& t) {
                              SSL* ssl = t.tls->native_handle();
                              // Decrypted bytes can lie in the TLS layer while the socket is
                              // empty, so asking the socket alone would miss them. SSL_pending
                              // counts application bytes of a record already processed;
                              // SSL_has_pending also reports data that OpenSSL has taken in but
                              // not processed.
                              if (SSL_pending(ssl) > 0 || SSL_has_pending(ssl) == 1) return true;
                              // Asio's TLS stream feeds OpenSSL through a memory BIO, so encrypted
                              // bytes may have left the socket without reaching the TLS engine
                              // yet. They may be just part of a record, which is one reason a true
                              // does not promise application data.
                              if (BIO* in = SSL_get_rbio(ssl); in && BIO_ctrl_pending(in) > 0) return true;
                              return socket_has_bytes(t.tls->next_layer());
                          },
                          [](ovra2::CarrierStream::WebSocket& w) {
                              // An end already seen counts as ready, because the next read can
                              // report it without waiting. `pending` may be null, so it is tested
                              // before its size. The two next_layer calls step through the
                              // WebSocket's TLS layer to the TCP socket.
                              return w.eof || (w.pending && w.pending->size() > 0) ||
                                     socket_has_bytes(w.ws->next_layer().next_layer());
                          },
                      },
                      c.variant());
}

}  // namespace

// Morph and AnyTLS streams are not asked, so a caller that acts on a true must still be ready for
// the read to wait.
bool dial_stream_buffered(DialStream& stream) {
    return std::visit(Overloaded{
                          [](ovra2::CarrierStream& s) { return carrier_buffered(s); },
                          [](morph::MorphStream&) { return true; },
                          [](anytls::AnyTLSStream&) { return true; },
                      },
                      stream.variant());
}

boost::asio::awaitable<Status> dial_stream_shutdown(DialStream& stream) {
    auto shutdown = std::visit(Overloaded{
                                   [](ovra2::CarrierStream& s) { return ovra2::carrier_shutdown(s); },
                                   [](morph::MorphStream&) { return nothing_to_shut_down(); },
                                   [](anytls::AnyTLSStream& s) { return anytls::anytls_stream_shutdown(s); },
                               },
                               stream.variant());
    co_return co_await std::move(shutdown);
}

// Ends the protocol object's work but frees nothing: the memory and the held lease go with the
// last SharedDialer. The handle is const, yet the objects behind its pointers can still be
// changed.
void close_dialer(const Dialer& dialer) {
    std::visit(Overloaded{
                   [](const ovra2::SharedOvra2Pool& pool) { ovra2::close_ovra2_pool(*pool); },
                   [](const MorphDialerPtr& morph) { morph::morph_cancel(*morph); },
                   [](const AnyTlsPoolPtr& pool) { anytls::anytls_pool_close(*pool); },
               },
               dialer.variant());
}

// Decided by the error's cause and not by its text, so rewording a message does not change whether
// a caller tries again.
DialFailure dial_failure(const IoError& e) {
    return e.cause == ErrorCause::PoolClosed ? DialFailure::PoolClosed : DialFailure::Other;
}

bool is_pool_closed_error(const IoError& e) {
    return dial_failure(e) == DialFailure::PoolClosed;
}

}  // namespace tessel
