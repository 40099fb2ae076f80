/*
 * Hands out streams to the configured server, on live sessions where it can. dial_conn takes the
 * pool's slots in turn: a usable session in the slot gets a new stream, otherwise a new connection
 * is made and its session offered to the pool. anytls_fresh_session connects as well but stores
 * nothing. Both kinds of new connection go through anytls_landing_connect, which sends the login
 * and the first stream's opening together. The lock on the slots is held only to read or change
 * them, never while a dial waits.
 */
#include "anytls/dialer.hpp"

#include <fmt/format.h>

#include "anytls/landing.hpp"
#include "anytls/log_target.hpp"
#include "crypto/digest.hpp"
#include "runtime/log.hpp"
#include "runtime/timeout.hpp"

namespace tessel::anytls {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Applied to opening the stream and to writing the address separately, so a reuse can take nearly
// 18 s before it fails.
constexpr auto kReuseStepLimit = 9s;
constexpr std::int64_t kSlowStepMs = 2000;

// The pool's constructor calls this once, so later connects use the stored SHA-256 digest and do
// not hash the password again.
PasswordDigest digest_of(const std::string& password) {
    const auto d = crypto::sha256(crypto::as_bytes(password));
    PasswordDigest out;
    std::copy(d.begin(), d.end(), out.begin());
    return out;
}

IoError cancelled_error() {
    return IoError{ErrorKind::Other, "dialer cancelled"};
}

// Seconds since the node's last frame or the last stream opened on the session, as the reuse
// lines report a session's idleness.
std::int64_t idle_secs(const SessionState& st) {
    const std::int64_t last = std::max(st.last_frame_ms.load(), st.last_open_ms.load());
    // Whole seconds, rounded down: 4999 ms gives 4. A negative difference is reported as 0.
    return std::max<std::int64_t>(0, monotonic_ms() - last) / 1000;
}

asio::awaitable<Result<AnyTLSStream>> reuse_session(std::shared_ptr<AnyTLSSession> session, std::size_t slot,
                                                    std::size_t pool_size, net::Target dial_to, Bytes addr) {
    // A reference into the session's state; the session parameter lives in the coroutine frame and
    // keeps it valid across the waits.
    const auto& st = *session->state();
    // These values are taken before the stream is opened, so the later log lines show the session
    // as it was found.
    const std::size_t active = st.streams.size();
    const std::int64_t age = elapsed_ms(session->created_at());
    const std::int64_t idle = idle_secs(st);
    TLOG_INFO(
        kLog,
        "AnyTLSPool reuse begin event=reuse_begin slot={} pool_size={} dial_target={} active_streams={} "
        "session_age_ms={} idle_secs={}",
        slot, pool_size, dial_to.text(), active, age, idle);

    auto start = std::chrono::steady_clock::now();
    auto open = open_stream(session);
    auto limited_open = runtime::with_timeout(std::move(open), kReuseStepLimit);
    auto opened = co_await std::move(limited_open);
    // The result has two layers: an empty outer one means the time limit passed, and the inner one
    // carries open_stream's own error.
    if (!opened) {
        TLOG_WARN(kLog,
                  "AnyTLSPool reuse open_stream timed out event=reuse_open_timeout slot={} dial_target={} "
                  "elapsed_ms={} active_streams={} session_age_ms={} idle_secs={}",
                  slot, dial_to.text(), elapsed_ms(start), active, age, idle);
        // The slot is left as it is; a later dial that lands on it asks is_usable again.
        co_return fail(ErrorKind::TimedOut, "AnyTLS reuse open_stream timeout");
    }
    if (!*opened) {
        TLOG_WARN(
            kLog,
            "AnyTLSPool reuse open_stream failed event=reuse_open_err slot={} dial_target={} elapsed_ms={} "
            "error={}",
            slot, dial_to.text(), elapsed_ms(start), opened->error().text);
        co_return fail(std::move(opened->error()));
    }
    AnyTLSStream stream = std::move(**opened);
    std::int64_t took = elapsed_ms(start);
    if (took > kSlowStepMs)
        TLOG_DEBUG(
            kLog,
            "AnyTLSPool reuse open_stream slow but completed event=reuse_open_slow slot={} stream_id={} "
            "dial_target={} elapsed_ms={} active_streams={} session_age_ms={} idle_secs={}",
            slot, stream.id(), dial_to.text(), took, active, age, idle);
    TLOG_INFO(kLog,
              "AnyTLSPool reuse open_stream ok event=reuse_open_ok slot={} stream_id={} dial_target={} "
              "elapsed_ms={}",
              slot, stream.id(), dial_to.text(), took);

    start = std::chrono::steady_clock::now();
    // addr stays in the coroutine frame until the write has ended, and the log lines below still
    // need its size.
    auto write = stream.write_all(addr);
    auto limited_write = runtime::with_timeout(std::move(write), kReuseStepLimit);
    auto written = co_await std::move(limited_write);
    took = elapsed_ms(start);
    if (!written) {
        TLOG_WARN(
            kLog,
            "AnyTLSPool reuse SOCKS addr write timed out event=reuse_write_timeout slot={} stream_id={} "
            "dial_target={} elapsed_ms={} addr_len={}",
            slot, stream.id(), dial_to.text(), took, addr.size());
        co_return fail(ErrorKind::TimedOut, "AnyTLS reuse SOCKS addr write timeout");
    }
    if (!*written) {
        TLOG_WARN(kLog,
                  "AnyTLSPool reuse SOCKS addr write failed event=reuse_write_err slot={} stream_id={} "
                  "dial_target={} elapsed_ms={} addr_len={} error={}",
                  slot, stream.id(), dial_to.text(), took, addr.size(), written->error().text);
        co_return fail(std::move(written->error()));
    }
    if (took > kSlowStepMs)
        TLOG_DEBUG(kLog,
                   "AnyTLSPool reuse SOCKS addr write slow but completed event=reuse_write_slow slot={} "
                   "stream_id={} "
                   "dial_target={} elapsed_ms={} addr_len={}",
                   slot, stream.id(), dial_to.text(), took, addr.size());
    TLOG_INFO(kLog,
              "AnyTLSPool reuse SOCKS addr write ok event=reuse_ok slot={} stream_id={} dial_target={} "
              "elapsed_ms={} "
              "addr_len={}",
              slot, stream.id(), dial_to.text(), took, addr.size());
    co_return std::move(stream);
}

asio::awaitable<Result<AnyTLSStream>> cold_session(std::shared_ptr<AnyTLSPool> pool, std::size_t slot,
                                                   net::Target dial_to) {
    // The text is taken now because dial_to is moved into the connect below.
    const std::string target = dial_to.text();
    TLOG_INFO(kLog, "AnyTLSPool cold session begin event=cold_begin slot={} pool_size={} dial_target={}",
              slot, pool->slot_count(), target);
    const auto start = std::chrono::steady_clock::now();
    auto land = anytls_landing_connect(pool, std::move(dial_to));
    auto landed = co_await std::move(land);
    if (!landed) {
        TLOG_WARN(
            kLog,
            "AnyTLSPool cold session failed event=cold_err slot={} dial_target={} elapsed_ms={} error={}",
            slot, target, elapsed_ms(start), landed.error().text);
        co_return fail(std::move(landed.error()));
    }
    TLOG_INFO(kLog,
              "AnyTLSPool cold session ok event=cold_ok slot={} stream_id={} dial_target={} elapsed_ms={}",
              slot, landed->stream.id(), target, elapsed_ms(start));
    // Another dial may have filled the slot during the connect, so the session can end up here, in
    // another slot or in none. The stream is returned in each case; only later dials see a
    // difference.
    const SlotStore stored = store_session(*pool, slot, landed->session, false);
    switch (stored.kind) {
        case SlotStore::Stored:
            TLOG_DEBUG(kLog, "dial_conn new session stored slot={}", stored.index);
            break;
        case SlotStore::Parked:
            TLOG_WARN(kLog, "dial_conn race-lose, parked in alt slot original_slot={} alt_slot={}", slot,
                      stored.index);
            break;
        default:
            TLOG_WARN(kLog, "dial_conn race-lose, ring full \u2014 stream keeps session alive only slot={}",
                      slot);
            break;
    }
    co_return std::move(landed->stream);
}

}  // namespace

// Zero selects the default of 16, which also keeps dial_conn from dividing by zero. The cap is
// applied in 64 bits, before the cast could cut a large value.
std::size_t slot_count_for(std::uint64_t pool_size) {
    if (pool_size == 0) return 16;
    return static_cast<std::size_t>(std::min<std::uint64_t>(pool_size, kMaxSlots));
}

// cfg is empty after the move, so the later initialisers read config. This needs config to be
// declared before password_digest and slots_ in the class.
AnyTLSPool::AnyTLSPool(AnyTLSConfig cfg, std::shared_ptr<asio::ssl::context> tls_ctx)
    : config(std::move(cfg)),
      tls(std::move(tls_ctx)),
      password_digest(digest_of(config.password)),
      backoff{std::chrono::steady_clock::now(), 0},
      slots_(slot_count_for(config.pool_size)) {}

// The returned pointer shares ownership, so the session outlives the lock. An index out of range
// looks the same as an empty slot.
std::shared_ptr<AnyTLSSession> AnyTLSPool::slot(std::size_t index) {
    std::lock_guard lock(slot_mu);
    return index < slots_.size() ? slots_[index] : nullptr;
}

Result<std::shared_ptr<AnyTLSPool>> build_anytls_config(AnyTLSConfig config) {
    auto tls = make_client_tls_context(config.insecure);
    if (!tls) return fail(std::move(tls.error()));
    return std::make_shared<AnyTLSPool>(std::move(config), std::move(*tls));
}

// The flag is set first, so dials that start from now on are refused; one already past its check
// goes on. The warm tasks are swapped out so that abort runs without the lock.
void anytls_cancel(AnyTLSPool& pool) {
    pool.cancelled.store(true);
    std::vector<runtime::Task<void>> tasks;
    {
        std::lock_guard lock(pool.warm_mu);
        tasks.swap(pool.warm_tasks);
    }
    for (const auto& t : tasks)
        t.abort();
    // Declared outside the locked block so that the last references to the sessions are dropped
    // only after slot_mu is released.
    std::vector<std::shared_ptr<AnyTLSSession>> released;
    {
        std::lock_guard lock(pool.slot_mu);
        for (auto& s : pool.slots())
            released.push_back(std::exchange(s, nullptr));
    }
}

std::string landing_address(const AnyTLSConfig& config) {
    return fmt::format("{}:{}", config.server_ip ? *config.server_ip : config.server, config.server_port);
}

asio::awaitable<Result<Landed>> anytls_landing_connect(std::shared_ptr<AnyTLSPool> pool, net::Target target) {
    // A target that cannot be named to the node is refused before anything is connected.
    auto addr = socks_addr_from_target(target);
    if (!addr) co_return fail(std::move(addr.error()));

    auto connect = connect_landing_tls(pool);
    auto conn = co_await std::move(connect);
    if (!conn) co_return fail(std::move(conn.error()));

    // Login, settings, the opening of stream 1 and its target address are collected in one buffer,
    // so no reply is awaited between them. The 512 only saves regrowth and is no limit.
    Bytes opening;
    opening.reserve(512);
    write_auth_preface(pool->password_digest, opening);
    append_frame(settings_frame(), opening);
    append_frame(AnyTLSFrame{.payload = {}, .stream_id = 1, .command = cmd::kSyn}, opening);
    append_frame(AnyTLSFrame{.payload = std::move(*addr), .stream_id = 1, .command = cmd::kPsh}, opening);
    auto write = write_opening(*conn, std::move(opening));
    auto written = co_await std::move(write);
    if (!written) co_return fail(std::move(written.error()));

    // The id 1 has to match the frames sent above. The connection belongs to the session from here
    // on; on the earlier error returns it is destroyed with conn.
    auto made = new_session_with_stream(std::move(*conn), 1, pool->timings);
    co_return Landed{std::move(made.first), std::move(made.second)};
}

asio::awaitable<Result<AnyTLSStream>> anytls_fresh_session(std::shared_ptr<AnyTLSPool> pool,
                                                           net::Target dial_to) {
    if (pool->cancelled.load()) co_return fail(cancelled_error());
    const std::string target = dial_to.text();
    TLOG_INFO(kLog, "AnyTLSPool fresh session begin event=fresh_begin dial_target={}", target);
    const auto start = std::chrono::steady_clock::now();
    auto land = anytls_landing_connect(pool, std::move(dial_to));
    auto landed = co_await std::move(land);
    if (!landed) {
        TLOG_WARN(kLog,
                  "AnyTLSPool fresh session failed event=fresh_err dial_target={} elapsed_ms={} error={}",
                  target, elapsed_ms(start), landed.error().text);
        co_return fail(std::move(landed.error()));
    }
    // Drops this function's hold on the session. No slot knows it either, so dial_conn cannot pick
    // it for another stream.
    landed->session.reset();
    TLOG_INFO(kLog, "AnyTLSPool fresh session ok event=fresh_ok stream_id={} dial_target={} elapsed_ms={}",
              landed->stream.id(), target, elapsed_ms(start));
    co_return std::move(landed->stream);
}

asio::awaitable<Result<AnyTLSStream>> dial_conn(std::shared_ptr<AnyTLSPool> pool, net::Target dial_to) {
    if (pool->cancelled.load()) co_return fail(cancelled_error());
    // Refused before a slot is chosen, so no stream is opened for it on a live session either.
    auto addr = socks_addr_from_target(dial_to);
    if (!addr) co_return fail(std::move(addr.error()));

    const std::size_t n = pool->slot_count();
    // The counter is atomic, so dials at the same time draw different numbers. With 16 slots, the
    // counts 15, 16 and 17 give slots 15, 0 and 1.
    const std::size_t slot = static_cast<std::size_t>(pool->next_slot.fetch_add(1) % n);
    std::shared_ptr<AnyTLSSession> session;
    {
        std::lock_guard lock(pool->slot_mu);
        const auto& held = pool->slots()[slot];
        // The pointer is copied under the lock, so the session stays alive if the slot is cleared
        // meanwhile. An unusable one is treated like an empty slot.
        if (held && held->is_usable()) session = held;
    }
    if (session) {
        // A failed reuse goes back to the caller as an error; no other slot and no new connection
        // is tried.
        auto reuse = reuse_session(std::move(session), slot, n, std::move(dial_to), std::move(*addr));
        co_return co_await std::move(reuse);
    }
    auto cold = cold_session(std::move(pool), slot, std::move(dial_to));
    co_return co_await std::move(cold);
}

}  // namespace tessel::anytls
