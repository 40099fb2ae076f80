/*
 * Opens the remote side of a routed connection and joins it to the client. Both paths connect
 * under a time limit, count the outcome, send the `peeked` bytes and then wait for a relay to end.
 * The Direct path makes one attempt; the tunnel path first queues for a proxy permit, then for a
 * dial permit, and dials again only when the first failure was a closed pool. A failure before the
 * relay returns an error and drops `client`, which closes it; once a relay has ended the Status is
 * success.
 */
#include "tessel/tun/paths.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/direct.hpp"
#include "runtime/log.hpp"
#include "runtime/timeout.hpp"
#include "tessel/tun/dial_target.hpp"
#include "tessel/tun/internal.hpp"

namespace tessel::tun {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The result has two layers: an empty optional means the limit ran out, while a Result holding an
// error means the connect itself failed in time.
asio::awaitable<std::optional<Result<tcp::socket>>> timed_direct_connect(net::Target target,
                                                                         const TunTcpEnv& env) {
    auto connect = engine::direct_connect_host(std::move(target), env.direct_ifindex);
    auto timed = runtime::with_timeout(std::move(connect), env.limits.direct_connect);
    co_return co_await std::move(timed);
}

// Borrows `dial_fn`, so the caller must await this to its end before its own copy goes, as
// tun_tcp_proxy does for both attempts. The result is layered as in timed_direct_connect.
asio::awaitable<std::optional<Result<TunDialed>>> timed_dial(const TunDialFn& dial_fn, net::Target target,
                                                             Bytes initial, std::chrono::milliseconds limit) {
    auto dial = dial_fn(std::move(target), std::move(initial));
    auto timed = runtime::with_timeout(std::move(dial), limit);
    co_return co_await std::move(timed);
}

}  // namespace

asio::awaitable<Status> tun_tcp_direct(std::uint64_t id, net::Target target, Bytes peeked, tcp::socket client,
                                       const TunTcpEnv& env) {
    // Taken first, because `target` is moved into the connect while the log lines go on needing
    // its text.
    const std::string final = target.text();
    const auto start = Clock::now();
    TLOG_INFO(kSystemTcpLog, "[WinTunTCP] direct_begin id={} final={}", id, final);
    auto connecting = timed_direct_connect(std::move(target), env);
    auto connected = co_await std::move(connecting);
    // Must be tested before `*connected` is read: only a non-empty optional holds a Result, and
    // only a successful Result holds the socket taken out below.
    if (!connected) {
        TLOG_WARN(kSystemTcpLog, "[WinTunTCP] direct_timeout_close id={} final={} elapsedMs={}", id, final,
                  ms_since(start));
        env.stats.tcp_aborted.fetch_add(1, std::memory_order_relaxed);
        co_return fail(ErrorKind::TimedOut, "direct connect timeout");
    }
    if (!*connected) {
        TLOG_WARN(kSystemTcpLog, "[WinTunTCP] direct_err_close id={} final={} elapsedMs={} error={}", id,
                  final, ms_since(start), connected->error().text);
        env.stats.tcp_aborted.fetch_add(1, std::memory_order_relaxed);
        co_return fail(std::move(connected->error()));
    }
    tcp::socket remote = std::move(**connected);
    // Counted as soon as the connect succeeds, whatever becomes of the write below.
    env.counters.tcp_fwd.fetch_add(1, std::memory_order_relaxed);
    TLOG_INFO(kSystemTcpLog, "[WinTunTCP] direct_ok id={} final={} elapsedMs={}", id, final, ms_since(start));
    env.counters.route_direct.fetch_add(1, std::memory_order_relaxed);

    if (!peeked.empty()) {
        // Has to precede the relay: these bytes were already read from the client, so the relay
        // will not meet them again. as_tuple delivers an error as a value, which lets it become a
        // Status instead of an exception.
        auto [ec, n] = co_await asio::async_write(remote, asio::buffer(peeked), asio::as_tuple(asio::use_awaitable));
        if (ec || n != peeked.size()) co_return fail(ErrorKind::BrokenPipe, "direct peeked write");
    }

    // The relay keeps the conns gauge for the connection's life.
    RelayOptions options{env.counters, env.limits.relay, std::nullopt};
    // `options` has its own copy of the relay limits, so these overrides affect this relay alone.
    options.limits.direct_idle = env.limits.direct_idle;
    options.limits.write = env.limits.direct_write;
    options.tx_after_write = true;
    auto relay = direct_relay(std::move(client), std::move(remote), std::move(options));
    co_await std::move(relay);
    co_return Status{};
}

// The permits are taken in a fixed order, proxy before dial, so a connection queueing for a dial
// already counts against proxy_sem. With semaphores sized by kProxyPermits and kDialPermits, 1024
// connections could be in here while 16 of them dial.
asio::awaitable<Status> tun_tcp_proxy(std::uint64_t id, Clock::time_point started, net::Target target, Bytes peeked,
                                      tcp::socket client, TunDialFn dial_fn, SharedSemaphore proxy_sem,
                                      SharedSemaphore dial_sem, const TunTcpEnv& env) {
    const std::string final = target.text();
    const auto t1 = Clock::now();
    TLOG_INFO(kSystemTcpLog, "[WinTunTCP] proxy_sem_wait id={} final={} available={}", id, final,
              proxy_sem->available());
    // Held until the relay has ended: the free share of proxy_sem is the relays' load measure.
    runtime::Permit proxy_permit = co_await proxy_sem->acquire();
    TLOG_INFO(kSystemTcpLog, "[WinTunTCP] proxy_sem_acquired id={} final={} waitMs={}", id, final,
              ms_since(t1));

    const auto t2 = Clock::now();
    TLOG_INFO(kSystemTcpLog, "[WinTunTCP] dial_sem_wait id={} final={} available={}", id, final,
              dial_sem->available());
    // Covers the retry as well. Each failing return gives it back through its destructor; success
    // releases it explicitly below.
    runtime::Permit dial_permit = co_await dial_sem->acquire();
    TLOG_INFO(kSystemTcpLog, "[WinTunTCP] dial_sem_acquired id={} final={} waitMs={}", id, final,
              ms_since(t2));

    const auto t3 = Clock::now();
    TLOG_INFO(kSystemTcpLog, "[WinTunTCP] dial_begin id={} final={} initialBytes={}", id, final,
              peeked.size());
    // `target` and `peeked` are passed as copies: a retry needs both again, and `peeked` is later
    // measured against what the dial consumed.
    auto first = timed_dial(dial_fn, target, peeked, env.limits.dial);
    std::optional<Result<TunDialed>> dialed = co_await std::move(first);
    // A timeout is final; only a closed pool earns a second attempt.
    if (!dialed) {
        TLOG_ERROR(kSystemTcpLog, "[WinTunTCP] dial_timeout id={} final={} elapsedMs={}", id, final,
                   ms_since(t3));
        env.counters.record_dial_error("dial timeout");
        co_return fail(ErrorKind::TimedOut, "dial timeout");
    }
    if (*dialed) {
        env.counters.route_proxy.fetch_add(1, std::memory_order_relaxed);
        TLOG_INFO(kSystemTcpLog, "[WinTunTCP] dial_ok id={} final={} elapsedMs={}", id, final, ms_since(t3));
    } else if (dial_failure(dialed->error()) != DialFailure::PoolClosed) {
        // `e` refers into `dialed`, so logging and counting must happen before the error is moved
        // into the returned Status.
        const IoError& e = dialed->error();
        TLOG_ERROR(kSystemTcpLog, "[WinTunTCP] dial_err id={} final={} elapsedMs={} error={}", id, final,
                   ms_since(t3), e.text);
        env.counters.record_dial_error(e.text);
        co_return fail(std::move(dialed->error()));
    } else {
        TLOG_WARN(kSystemTcpLog, "[WinTunTCP] pool_closed id={} final={} elapsedMs={} error={}", id, final,
                  ms_since(t3), dialed->error().text);
        // Recorded apart from dial errors, and also when the retry then succeeds.
        env.counters.record_pool_closed(dialed->error().text);

        // A node switch closed the pool under the dial; the dial function reaches the new node.
        const auto t4 = Clock::now();
        // The second attempt gets the full limit afresh. At the default of 10 s per attempt, one
        // connection can spend up to about 20 s dialling, with its dial permit held throughout.
        auto retry = timed_dial(dial_fn, target, peeked, env.limits.dial);
        dialed = co_await std::move(retry);
        if (!dialed) {
            TLOG_ERROR(kSystemTcpLog, "[WinTunTCP] dial_retry_timeout id={} final={} elapsedMs={}", id, final,
                       ms_since(t4));
            env.counters.record_dial_error("dial retry timeout");
            co_return fail(ErrorKind::TimedOut, "dial retry timeout");
        }
        // There is no third attempt. The kind of failure decides only the log level and which
        // counter records it.
        if (!*dialed) {
            const IoError& e = dialed->error();
            if (dial_failure(e) == DialFailure::PoolClosed) {
                TLOG_WARN(kSystemTcpLog,
                          "[WinTunTCP] pool_closed_after_retry id={} final={} elapsedMs={} error={}", id,
                          final, ms_since(t4), e.text);
                env.counters.record_pool_closed(e.text);
            } else {
                TLOG_ERROR(kSystemTcpLog, "[WinTunTCP] dial_retry_err id={} final={} elapsedMs={} error={}",
                           id, final, ms_since(t4), e.text);
                env.counters.record_dial_error(e.text);
            }
            co_return fail(std::move(dialed->error()));
        }
        env.counters.route_proxy.fetch_add(1, std::memory_order_relaxed);
        TLOG_INFO(kSystemTcpLog, "[WinTunTCP] dial_ok_after_pool_closed id={} final={} elapsedMs={}", id,
                  final, ms_since(t4));
    }
    // Released before the leftover write and the relay, so a long-lived connection does not keep
    // others from dialling.
    dial_permit.release();

    // `dialed` certainly holds a stream here, as each failing branch above has returned.
    TunDialed& result = **dialed;
    if (!peeked.empty()) {
        // The dial may have sent a leading part of `peeked` itself. With 500 bytes peeked and 200
        // consumed, the remaining 300 are written here; with all 500 consumed, nothing is.
        if (result.consumed < peeked.size()) {
            const ByteView rest = ByteView(peeked).subspan(result.consumed);
            auto write = write_all_dialled(result.stream, rest);
            Status written = co_await std::move(write);
            if (!written) {
                TLOG_ERROR(kSystemTcpLog, "[WinTunTCP] peeked_write_err id={} final={} bytes={} error={}", id,
                           final, rest.size(), written.error().text);
                env.stats.tcp_aborted.fetch_add(1, std::memory_order_relaxed);
                co_return fail(std::move(written.error()));
            }
            TLOG_INFO(kSystemTcpLog, "[WinTunTCP] peeked_write_ok id={} final={} bytes={}", id, final,
                      rest.size());
        }
        // Counts all of `peeked`, including what the dial sent: 500 in both cases above, since the
        // relay sees none of these bytes.
        env.counters.tx.fetch_add(peeked.size(), std::memory_order_relaxed);
    }

    env.counters.tcp_fwd.fetch_add(1, std::memory_order_relaxed);
    TLOG_INFO(kSystemTcpLog, "[WinTunTCP] forwarded id={} final={} elapsedMs={}", id, final,
              ms_since(started));
    // proxy_permit is still held here and goes back only when this coroutine ends, after the
    // relay.
    auto relay = tun_tcp_relay(id, final, std::move(client), std::move(result.stream), proxy_sem, env);
    co_await std::move(relay);
    co_return Status{};
}

}  // namespace tessel::tun
