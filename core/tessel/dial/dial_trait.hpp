#pragma once
// The protocol-neutral layer between the connection handlers and the protocol clients: the
// Dialer of the current node, the slot that holds it while nodes are switched, the stream a
// dial returns and the dial dispatch itself. Every operation switches on the variant; there is
// no table of virtual operations.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "anytls/dialer.hpp"
#include "anytls/stream.hpp"
#include "morph/conn.hpp"
#include "morph/dialer.hpp"
#include "net/target.hpp"
#include "ovra2/carrier_stream.hpp"
#include "ovra2/tcp.hpp"
#include "runtime/io_error.hpp"
#include "runtime/rwlock.hpp"

namespace tessel {

// The outbound dialer of one node. Built once, never changed, shared by the slot and by every
// dial in progress, so a replaced dialer lives until the last dial that started with it ends.
class Dialer {
  public:
    // The alternative's index is the dialer's variant code: 0 ovra2, 1 Morph, 2 AnyTLS.
    using Variant = std::variant<ovra2::SharedOvra2Pool, std::shared_ptr<morph::MorphDialer>,
                                 std::shared_ptr<anytls::AnyTLSPool>>;

    // `hold` lives as long as the dialer: what the dialer needs kept for its whole life (the
    // bypass lease of its node server in TUN mode).
    explicit Dialer(Variant v, std::shared_ptr<const void> hold = {}) : v_(std::move(v)), hold_(std::move(hold)) {}

    const Variant& variant() const { return v_; }
    std::size_t code() const { return v_.index(); }

  private:
    Variant v_;
    std::shared_ptr<const void> hold_;
};

using SharedDialer = std::shared_ptr<const Dialer>;

SharedDialer make_dialer(Dialer::Variant v, std::shared_ptr<const void> hold = {});

// The stream a dial returns; owned by the one task that relays it, closed by dropping it.
class DialStream {
  public:
    using Variant = std::variant<ovra2::CarrierStream, morph::MorphStream, anytls::AnyTLSStream>;

    explicit DialStream(Variant v) : v_(std::move(v)) {}
    DialStream(DialStream&&) noexcept = default;
    DialStream& operator=(DialStream&&) noexcept = default;

    Variant& variant() { return v_; }
    std::size_t code() const { return v_.index(); }

  private:
    Variant v_;
};

struct DialResult {
    DialStream stream;
    // How many of the caller's initial bytes the dial already sent, counted from their start.
    std::size_t consumed = 0;
};

// The current Dialer behind an asynchronous read-write lock that guards only the handle: no one
// holds it across a dial, a close or any other wait.
class DialerSlot {
  public:
    explicit DialerSlot(SharedDialer first) : dialer_(std::move(first)) {}
    DialerSlot(const DialerSlot&) = delete;
    DialerSlot& operator=(const DialerSlot&) = delete;

    // A copy of the current handle; the lock is released before the caller dials with it.
    boost::asio::awaitable<SharedDialer> current();
    // Puts `next` in place and gives back the dialer it replaced, still open.
    boost::asio::awaitable<SharedDialer> swap(SharedDialer next);

  private:
    runtime::AsyncRwLock lock_;
    SharedDialer dialer_;
};

using SharedDialerSlot = std::shared_ptr<DialerSlot>;

// The writer's side of a node switch: swap, release the lock, then close the replaced dialer.
boost::asio::awaitable<void> replace_dialer(DialerSlot& slot, SharedDialer next);

// The host ovra2 names to its node for a target, on a stream and in a datagram alike: an address
// in its text form, a name as written less every "[" and "]" at both of its ends.
std::string ovra2_host(const net::Target& target);

// Where an AnyTLS dial takes its stream: on a pooled session, or on a session of its own that
// no other stream shares (TUN mode's dials).
enum class AnyTlsSession { Pooled, Own };

// One dial through the dialer's protocol client. `initial` holds bytes the caller already read
// from its client and must stay valid until the call ends. No time limit of its own. Port 0 is
// refused before any client is asked, as invalid input: "bad target port", or for a port the
// listener could not read, AnyTLS's "missing port" or "bad port: <reason>" and Morph's
// "missing port" or "bad port"; client errors come back unchanged ("ovra2 pool closed" once a
// switch closed the dialer).
boost::asio::awaitable<Result<DialResult>> dial_target(SharedDialer dialer, net::Target target,
                                                       std::span<const std::uint8_t> initial,
                                                       AnyTlsSession anytls = AnyTlsSession::Pooled);

// One read of at most the buffer's size; 0 means the far side ended the stream.
boost::asio::awaitable<Result<std::size_t>> dial_stream_read(DialStream& stream,
                                                             std::span<std::uint8_t> buffer);
// Every byte; a write that takes nothing is "write zero". An ovra2 carrier is flushed after the
// last byte, also when there were none; Morph and AnyTLS streams hold nothing back.
boost::asio::awaitable<Status> dial_stream_write_all(DialStream& stream, std::span<const std::uint8_t> bytes);
// Whether a read would find bytes (or the end) at once, as far as the stream can tell without
// reading: what the TLS layer or the socket holds. Streams that cannot tell say true. A false
// is a hint only; a read after it still waits for what comes.
bool dial_stream_buffered(DialStream& stream);
// Ends the sending direction; reading stays possible. Nothing to do over a WebSocket carrier or
// a Morph stream; an AnyTLS stream fails with "session closed" once its session has ended.
boost::asio::awaitable<Status> dial_stream_shutdown(DialStream& stream);

// Shuts the dialer's protocol object down: later dials on it fail with its closed error.
void close_dialer(const Dialer& dialer);

// What a caller of the dial tells apart in a failed dial, where its next step depends on it.
enum class DialFailure {
    // A node switch closed the ovra2 pool under the dial ("ovra2 pool closed", broken pipe): worth
    // one more try on the next node.
    PoolClosed,
    Other,
};
DialFailure dial_failure(const IoError& e);
bool is_pool_closed_error(const IoError& e);

}  // namespace tessel
