/*
 * Carries the tunnel side of a connection once its stream has been dialled. write_all_dialled
 * sends leading bytes to the stream, and tun_tcp_relay then picks the relay: a stream that is
 * plain TCP underneath is reduced to its socket for tunnel_tcp_relay, any other goes whole to
 * relay_with_watchdog. Both relays take their limits and callbacks from tunnel_options, whose
 * first-byte callback leaves its time in an atomic that tun_tcp_relay reads for its closing log
 * line.
 */
#include <atomic>

#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "runtime/log.hpp"
#include "tessel/tun/internal.hpp"
#include "tessel/tun/paths.hpp"

namespace tessel::tun {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// These two thresholds only decide what is logged; no relay is ended by them.
constexpr std::chrono::milliseconds kSlowFirstByte{1500};
constexpr std::chrono::milliseconds kLongRelay{5000};

// The socket of an ovra2 stream on its native TCP carrier: nothing stands between the relay and
// the connection, so the relay copies on the socket itself.
std::optional<tcp::socket> bare_tcp(TunStream& stream) {
    // On success the socket has been moved out, so the caller must not use `stream` again. On
    // nullopt the stream is untouched and can still be relayed whole.
    if (auto* socket = std::get_if<tcp::socket>(&stream)) return std::move(*socket);
    auto* carrier = std::get_if<ovra2::CarrierStream>(&std::get<DialStream>(stream).variant());
    if (!carrier) return std::nullopt;
    auto* plain = std::get_if<ovra2::CarrierStream::PlainTcp>(&carrier->variant());
    if (!plain || !plain->socket) return std::nullopt;
    return std::move(*plain->socket);
}

RelayOptions tunnel_options(std::uint64_t id, const std::string& final, const char* ended,
                            std::shared_ptr<std::atomic<std::uint64_t>> first_byte, const TunTcpEnv& env) {
    RelayOptions options{env.counters, env.limits.relay, std::nullopt};
    options.tx_after_write = true;
    // The callbacks outlive this call, so `id` and `final` are captured by value. `ended` is
    // captured as a bare pointer and must therefore point to a string literal, as both callers'
    // arguments do.
    options.on_idle_close = [id, final, ended](const PressureLevel& level,
                                               std::chrono::milliseconds idle_for) {
        TLOG_INFO(kSystemTcpLog,
                  "[Relay] {} {}: idle id={} phase={} idleSecs={} idleForSecs={} freeRatio={:.2f}", final,
                  ended, id, level.phase,
                  std::chrono::duration_cast<std::chrono::seconds>(level.idle).count(),
                  std::chrono::duration_cast<std::chrono::seconds>(idle_for).count(), level.free_share);
    };
    options.on_first_byte = [id, final, first_byte = std::move(first_byte)](std::chrono::milliseconds ms) {
        first_byte->store(static_cast<std::uint64_t>(ms.count()), std::memory_order_relaxed);
        if (ms >= kSlowFirstByte)
            TLOG_INFO(kSystemTcpLog, "[WinTunTCP] first_byte id={} final={} firstByteMs={}", id, final,
                      ms.count());
    };
    return options;
}

}  // namespace

asio::awaitable<void> tun_tcp_relay(std::uint64_t id, std::string final, tcp::socket client, TunStream stream,
                                    SharedSemaphore proxy_sem, const TunTcpEnv& env) {
    // Shared, because the relay's callback writes it and this coroutine reads it afterwards.
    auto first_byte = std::make_shared<std::atomic<std::uint64_t>>(0);
    if (auto remote = bare_tcp(stream)) {
        const auto start = Clock::now();
        auto relay = tunnel_tcp_relay(std::move(client), std::move(*remote), std::move(proxy_sem),
                                      tunnel_options(id, final, "ended", first_byte, env));
        co_await std::move(relay);
        const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (total >= kLongRelay) {
            const std::uint64_t first = first_byte->load(std::memory_order_relaxed);
            // Zero is the starting value and stands for no first byte: it is logged as -1, while
            // 1500 is logged as 1500.
            const std::int64_t shown = first == 0 ? -1 : static_cast<std::int64_t>(first);
            TLOG_INFO(kSystemTcpLog, "[WinTunTCP] relay_done id={} final={} totalMs={} firstByteMs={}", id,
                      final, total.count(), shown);
        }
        co_return;
    }
    // The get cannot fail here: bare_tcp has already taken every stream that is itself a socket.
    auto relay = relay_with_watchdog(std::move(client), std::move(std::get<DialStream>(stream)),
                                     std::move(proxy_sem), tunnel_options(id, final, "fallback ended", first_byte, env));
    co_await std::move(relay);
}

asio::awaitable<Status> write_all_dialled(TunStream& stream, ByteView bytes) {
    if (auto* socket = std::get_if<tcp::socket>(&stream)) {
        // Checked before the empty case, so a closed socket is an error even when there is nothing
        // to write.
        if (!socket->is_open()) co_return fail(ErrorKind::Other, "no conn");
        if (bytes.empty()) co_return Status{};
        auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(bytes.data(), bytes.size()),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail(IoError::from_error_code(ec));
        if (n < bytes.size()) co_return fail(ErrorKind::WriteZero, "write zero");
        co_return Status{};
    }
    auto write = dial_stream_write_all(std::get<DialStream>(stream), bytes);
    co_return co_await std::move(write);
}

}  // namespace tessel::tun
