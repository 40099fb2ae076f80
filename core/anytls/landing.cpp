/*
 * Opens the TLS connection to a pool's node in two steps with a time limit each, and decides which
 * pool slot takes a finished session. connect_landing_tls connects, tunes the socket and moves it
 * into a TlsConn before the handshake, so a later step never sees a half-made connection: the
 * caller gets either a ready one or an error. write_opening then sends bytes the caller has built,
 * and store_session places the session under the pool's slot lock. Nothing is kept here between
 * calls; the configuration, the TLS context and the slots belong to the pool.
 */
#include "anytls/landing.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ovra/dialer.hpp"
#include "runtime/tls_session_cache.hpp"
#include "runtime/timeout.hpp"

namespace tessel::anytls {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kConnectLimit = 5s;
constexpr auto kHandshakeLimit = 8s;

// No delay; keep-alive after 60 s idle, probes 15 s apart. Failures are of no consequence.
void tune_socket(tcp::socket& socket) {
    // Taking an error code selects the overloads that do not throw. The code is overwritten by
    // each call and not read, so a refused option leaves the dial running.
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    const int fd = socket.native_handle();
    const int idle = 60;
    const int interval = 15;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

// The coroutine holds its own share of the connection, so the stream outlives the pending
// handshake whatever the caller does with its pointer.
asio::awaitable<boost::system::error_code> handshake(std::shared_ptr<TlsConn> conn) {
    auto [ec] =
        co_await conn->stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

}  // namespace

// Whole milliseconds, rounded down: 1.9 ms gives 1. A start later than now gives 0 instead of a
// negative number.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    const auto d = std::chrono::steady_clock::now() - start;
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

AnyTLSFrame settings_frame() {
    return AnyTLSFrame{.payload = Bytes(kSettingsText.begin(), kSettingsText.end()),
                       .stream_id = 0,
                       .command = cmd::kSettings};
}

asio::awaitable<Result<std::shared_ptr<TlsConn>>> connect_landing_tls(std::shared_ptr<AnyTLSPool> pool) {
    const std::string addr = landing_address(pool->config);
    auto connect = ovra::resolve_and_connect(addr);
    // The result has two layers: an empty outer value means the limit ran out, and the inner value
    // holds the socket or the connect error. Everything resolve_and_connect does shares the one
    // limit.
    auto limited = runtime::with_timeout(std::move(connect), kConnectLimit);
    auto socket = co_await std::move(limited);
    if (!socket)
        co_return fail(ErrorKind::TimedOut, fmt::format("anytls_landing_connect_timeout addr={}", addr));
    if (!*socket) {
        const IoError& e = socket->error();
        co_return fail(e.kind, fmt::format("anytls_landing_connect_failed addr={}: {}", addr, e.text));
    }
    tune_socket(**socket);

    // A reference into the pool's constant configuration, valid across the waits below because
    // this coroutine holds a share of the pool.
    const std::string& name = pool->config.sni.empty() ? pool->config.server : pool->config.sni;
    auto conn = std::make_shared<TlsConn>(pool->tls, std::move(**socket));
    // The name and any session to resume have to be set before the handshake starts, because the
    // client's first TLS message carries both.
    if (auto named = set_server_name(conn->stream, name, !pool->config.insecure); !named)
        co_return fail(std::move(named.error()));
    runtime::resume_client_session(conn->stream.native_handle(), name);
    // The node's first flight, its tickets and the small frames after them come as many records
    // together: read ahead, they take one receive instead of two per record. Nothing here asks the
    // socket whether TLS data waits, so data held by the library cannot be missed.
    SSL_set_read_ahead(conn->stream.native_handle(), 1);

    auto shake = handshake(conn);
    auto limited_shake = runtime::with_timeout(std::move(shake), kHandshakeLimit);
    auto shaken = co_await std::move(limited_shake);
    // Again two layers: empty means the limit ran out, while a set error code means that the
    // handshake itself ended badly.
    if (!shaken) co_return fail(ErrorKind::TimedOut, fmt::format("anytls_landing_tls_timeout addr={}", addr));
    if (*shaken)
        co_return fail(ErrorKind::Other,
                       fmt::format("anytls_landing_tls_failed addr={}: {}", addr, shaken->message()));
    co_return conn;
}

// The buffer is taken by value so that it lives in the coroutine frame; the write only points at
// these bytes and needs them until it completes.
asio::awaitable<Status> write_opening(std::shared_ptr<TlsConn> conn, Bytes buffer) {
    auto [ec, n] =
        co_await asio::async_write(conn->stream, asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(IoError::from_error_code(ec));
    if (n != buffer.size()) co_return fail(ErrorKind::WriteZero, "failed to write whole buffer");
    co_return Status{};
}

// Tries the asked slot first, then the lowest free one. With slot 2 asked for and slots 0 and 2
// live but 1 empty, the session goes to 1 as Parked. When every slot is live nothing is stored,
// the index stays the asked slot, and the session remains the caller's to use or drop. The slot
// number must be below the slot count.
SlotStore store_session(AnyTLSPool& pool, std::size_t slot, const std::shared_ptr<AnyTLSSession>& session,
                        bool refuse_when_cancelled) {
    SlotStore out;
    std::lock_guard lock(pool.slot_mu);
    // Read under the slot lock, so no other holder of that lock can act between this check and the
    // store.
    if (refuse_when_cancelled && pool.cancelled.load()) {
        out.kind = SlotStore::Cancelled;
        return out;
    }
    auto& slots = pool.slots();
    // is_usable does more than look: it can retire a silent session and log it, and it takes the
    // session's probe lock. The lock order is therefore slot_mu first, then probe_mu.
    const auto is_free = [](const std::shared_ptr<AnyTLSSession>& s) { return !s || !s->is_usable(); };
    std::size_t index = slot;
    out.kind = SlotStore::Stored;
    if (!is_free(slots[slot])) {
        out.kind = SlotStore::Full;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (is_free(slots[i])) {
                index = i;
                out.kind = SlotStore::Parked;
                break;
            }
        }
    }
    if (out.kind != SlotStore::Full) {
        out.index = index;
        // The old session is handed out rather than dropped here, since its destructor closes
        // streams and aborts tasks, which should not happen under the slot lock.
        out.replaced = std::exchange(slots[index], session);
    } else {
        out.index = slot;
    }
    return out;
}

}  // namespace tessel::anytls
