// Warm slots: sessions opened ahead of the dials that will use them.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "anytls/dialer.hpp"
#include "anytls/landing.hpp"
#include "anytls/log_target.hpp"
#include "crypto/random.hpp"
#include "runtime/log.hpp"
#include "runtime/timeout.hpp"

namespace tessel::anytls {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kKeeperPeriod = 3s;
constexpr auto kKeeperFillLimit = 15s;

// Start-up and the keeper both take their goal from here, so they agree on how many sessions to
// hold ready.
std::size_t warm_target(const AnyTLSPool& pool) {
    return std::min(pool.slot_count(), kMaxWarmSlots);
}

// The answer holds only while slot_mu is held, so a slot seen as empty may be filled before the
// caller acts on it. The index must be within the ring.
bool slot_is_live(AnyTLSPool& pool, std::size_t slot) {
    std::lock_guard lock(pool.slot_mu);
    const auto& s = pool.slots()[slot];
    return s && s->is_usable();
}

}  // namespace

// Fails only when the connect or the opening write fails. A cancelled pool, a slot that is already
// live and a lost race all return success, so the keeper does not back off for them.
asio::awaitable<Status> anytls_dial_warm(std::shared_ptr<AnyTLSPool> pool, std::size_t slot) {
    if (pool->cancelled.load()) co_return Status{};
    if (slot_is_live(*pool, slot)) co_return Status{};

    auto connect = connect_landing_tls(pool);
    auto conn = co_await std::move(connect);
    if (!conn) co_return fail(std::move(conn.error()));

    Bytes opening;
    opening.reserve(128);
    // The preface goes in ahead of the settings frame, and both leave in one write.
    write_auth_preface(pool->password_digest, opening);
    append_frame(settings_frame(), opening);
    auto write = write_opening(*conn, std::move(opening));
    auto written = co_await std::move(write);
    if (!written) co_return fail(std::move(written.error()));

    auto session = new_anytls_session(std::move(*conn), 1, {}, 0, pool->timings);
    // The pool may have been cancelled while the connect or the write was suspended, so the flag
    // is read again before the session is offered to the ring.
    if (pool->cancelled.load()) co_return Status{};
    // Another dial may have filled the slot during the awaits, so the session can end up under a
    // different index, or nowhere if the ring is full.
    const SlotStore stored = store_session(*pool, slot, session, true);
    switch (stored.kind) {
        case SlotStore::Cancelled:
            TLOG_WARN(kLog, "warm_slot cancelled mid-race slot={}", slot);
            break;
        case SlotStore::Stored:
            TLOG_WARN(kLog, "warm_slot stored slot={}", stored.index);
            break;
        case SlotStore::Parked:
            TLOG_WARN(kLog, "warm_slot race-lose, parked in alt slot original_slot={} alt_slot={}", slot,
                      stored.index);
            break;
        case SlotStore::Full:
            TLOG_WARN(kLog, "warm_slot race-lose, ring full \u2014 discarded slot={}", slot);
            break;
    }
    co_return Status{};
}

asio::awaitable<void> warm_slot_task(std::shared_ptr<AnyTLSPool> pool, std::size_t slot) {
    auto dial = anytls_dial_warm(pool, slot);
    auto done = co_await std::move(dial);
    if (!done) TLOG_WARN(kLog, "warm slot failed idx={} err={}", slot, done.error().text);
}

// Differs from warm_slot_task only in its log text. Neither of them records the failure in the
// pool's backoff.
asio::awaitable<void> warm_one_slot(std::shared_ptr<AnyTLSPool> pool, std::size_t slot) {
    auto dial = anytls_dial_warm(pool, slot);
    auto done = co_await std::move(dial);
    if (!done) TLOG_WARN(kLog, "warm-one slot failed idx={} err={}", slot, done.error().text);
}

// Jitter is in tenths of a millisecond for one unit of the factor, so 10000 means one second.
// Three failures with jitter 8500 give 8 * 8500 / 10 = 6800 ms. From six failures on the factor is
// 60, and the final cap cuts off upward jitter above one minute.
std::chrono::milliseconds warm_backoff_delay(std::uint32_t failures, std::uint32_t jitter) {
    const std::uint64_t factor =
        std::min<std::uint64_t>(std::uint64_t{1} << std::min<std::uint32_t>(failures, 6), 60);
    return std::chrono::milliseconds(std::min<std::uint64_t>(factor * jitter / 10, 60000));
}

void record_warm_failure(AnyTLSPool& pool) {
    std::lock_guard lock(pool.backoff_mu);
    // The count stops at its maximum, because wrapping to zero would shorten the delay again.
    if (pool.backoff.failures != UINT32_MAX) ++pool.backoff.failures;
    // Ranges from 8500 to 11500, which is 15 percent either side of one second.
    const std::uint32_t jitter = 8500 + crypto::random_u32() % 3001;
    pool.backoff.not_before =
        std::chrono::steady_clock::now() + warm_backoff_delay(pool.backoff.failures, jitter);
}

// Every three seconds, tops the ring up to the warm target, one dial at a time, until the pool is
// cancelled or released.
asio::awaitable<void> warm_slot_keeper(std::weak_ptr<AnyTLSPool> weak) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now() + kKeeperPeriod;
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        const auto now = std::chrono::steady_clock::now();
        // Ticks missed during a long pass collapse into one. If the pass begun at 3 s ends at 10
        // s, the 6 s tick fires at once and the following one is set for 12 s.
        while (next <= now)
            next += kKeeperPeriod;

        // Strong only for the pass: the keeper never keeps a released pool alive.
        auto pool = weak.lock();
        if (!pool || pool->cancelled.load()) co_return;
        std::size_t live = 0;
        std::vector<std::size_t> free_slots;
        {
            std::lock_guard lock(pool->slot_mu);
            const auto& slots = pool->slots();
            for (std::size_t i = 0; i < slots.size(); ++i) {
                if (slots[i] && slots[i]->is_usable())
                    ++live;
                else
                    free_slots.push_back(i);
            }
        }
        const std::size_t target = warm_target(*pool);
        // Live sessions count wherever they sit in the ring, not just in the first slots.
        if (live >= target) continue;
        {
            // The inner block releases backoff_mu before the dials below suspend.
            std::lock_guard lock(pool->backoff_mu);
            if (std::chrono::steady_clock::now() < pool->backoff.not_before) continue;
        }
        // The free list is a snapshot; anytls_dial_warm looks at the slot again before it
        // connects.
        const std::size_t fills = std::min(target - live, free_slots.size());
        for (std::size_t k = 0; k < fills; ++k) {
            if (pool->cancelled.load()) break;
            const std::size_t idx = free_slots[k];
            auto dial = anytls_dial_warm(pool, idx);
            auto limited = runtime::with_timeout(std::move(dial), kKeeperFillLimit);
            auto done = co_await std::move(limited);
            // The outer result tells whether the time limit ran out, the inner one how the dial
            // itself ended. Either failure ends the pass, so a dead server costs one attempt and
            // not one per slot.
            if (!done) {
                record_warm_failure(*pool);
                TLOG_WARN(kLog, "maintainer warm slot timed out, backing off idx={}", idx);
                break;
            }
            if (!*done) {
                record_warm_failure(*pool);
                TLOG_WARN(kLog, "maintainer warm slot failed, backing off idx={} err={}", idx,
                          done->error().text);
                break;
            }
            // The lock lasts to the end of this iteration and so is gone before the next dial is
            // awaited.
            std::lock_guard lock(pool->backoff_mu);
            pool->backoff.failures = 0;
            pool->backoff.not_before = std::chrono::steady_clock::now();
        }
    }
}

void register_warm_task(AnyTLSPool& pool, runtime::Task<void> task) {
    std::lock_guard lock(pool.warm_mu);
    // Finished tasks are dropped on each registration, so repeated warming does not grow the list
    // without bound.
    std::erase_if(pool.warm_tasks, [](const runtime::Task<void>& t) { return t.is_finished(); });
    pool.warm_tasks.push_back(std::move(task));
}

void start_warm_slots(std::shared_ptr<AnyTLSPool> pool, asio::any_io_executor executor) {
    const std::size_t n = warm_target(*pool);
    for (std::size_t i = 0; i < n; ++i)
        register_warm_task(*pool, runtime::spawn_task(executor, warm_slot_task(pool, i)));
    // The exchange lets just one caller start the keeper, while the slot dials above are spawned
    // on every call and return early for live slots.
    if (pool->keeper_started.exchange(true)) return;
    std::weak_ptr<AnyTLSPool> weak = pool;
    register_warm_task(*pool, runtime::spawn_task(executor, warm_slot_keeper(std::move(weak))));
}

}  // namespace tessel::anytls
