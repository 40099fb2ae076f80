/*
 * Keeps a queue of already opened streams to a node, so that a dial can send its target hello at
 * once instead of waiting for an open. ovra2_dial pops entries from the front until one is usable,
 * falls back to an open of its own, and after a success has top_up replace what was taken. Refill
 * tasks, also started by a periodic maintenance tick, feed the queue through push_ready, while
 * refill_room decides how many opens may start. The queue, the time of last use and the back-off
 * each have their own mutex, and none is held across a co_await.
 */
#include "ovra2/tcp.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "crypto/random.hpp"
#include "runtime/runtime.hpp"

namespace tessel::ovra2 {

namespace asio = boost::asio;

namespace {

// A configured size of 0 still asks for one stream, and 100 is cut to 64.
std::uint64_t clamp_target(std::uint64_t v) {
    return std::clamp<std::uint64_t>(v, 1, kMaxPoolTarget);
}

// A negative duration gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t saturating_ms(Clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Holds weak references, so being listed here does not keep a pool alive.
struct Registry {
    std::mutex mu;
    std::vector<std::weak_ptr<Ovra2Pool>> pools;

    // The caller must hold mu. The survivors keep their order, on which the oldest-first result of
    // ovra2_pools rests.
    void prune_locked() {
        std::erase_if(pools, [](const auto& w) { return w.expired(); });
    }
};

// Allocated once and never freed, so it stays usable for code that still runs while static objects
// are destroyed.
Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

ReadyOpener default_opener() {
    return [](const SharedOvra2Config& config) { return open_ready_stream(config, kOpenLimit, false, entry_race_state()); };
}

// The pool is taken by value: the coroutine frame then keeps its config and opener alive until the
// open ends.
asio::awaitable<Result<ReadyStream>> open_for_pool(SharedOvra2Pool pool) {
    auto op = pool->opener(pool->config);
    auto opened = co_await std::move(op);
    co_return std::move(opened);
}

// Also called by a successful dial, which thereby ends a back-off that failed refills had started.
void record_success(Ovra2Pool& pool) {
    std::lock_guard lock(pool.refill_mu);
    pool.fail_streak = 0;
    pool.not_before = Clock::now();
}

std::optional<PooledStream> pop_front(Ovra2Pool& pool) {
    std::lock_guard lock(pool.ready_mu);
    if (pool.ready.empty()) return std::nullopt;
    auto entry = std::move(pool.ready.front());
    pool.ready.pop_front();
    return entry;
}

// Opens one stream as a probe and starts the rest only if it succeeds: a count of 8 gives one
// open, then a top_up of 7. A failure ends the chain, and push_ready has by then set the back-off.
asio::awaitable<void> refill_task(SharedOvra2Pool pool, std::uint64_t count) {
    auto opened = co_await open_for_pool(pool);
    // Must come before top_up, or refill_room would count this open both as pending and as ready
    // and start one too few.
    pool->pending.fetch_sub(1);
    const bool ok = push_ready(*pool, std::move(opened));
    if (ok && count > 1) top_up(pool, count - 1);
}

// Starts no follow-up, unlike refill_task, because top_up spawns one of these for each stream it
// wants.
asio::awaitable<void> single_open_task(SharedOvra2Pool pool) {
    auto opened = co_await open_for_pool(pool);
    pool->pending.fetch_sub(1);
    push_ready(*pool, std::move(opened));
}

void maintenance_tick(const SharedOvra2Pool& pool) {
    const auto now = Clock::now();
    {
        std::lock_guard lock(pool->ready_mu);
        // Entries whose node has already closed them go too: they could only fail a dial later.
        const auto removed = std::erase_if(pool->ready, [now](PooledStream& e) {
            return now >= e.expires_at || !carrier_socket_open(e.stream);
        });
        pool->stale.fetch_add(removed);
    }
    const auto t = pool_target(*pool);
    {
        // The lock ends with this block because request_refill reaches ready_count, which takes
        // ready_mu again, and std::mutex is not recursive.
        std::lock_guard lock(pool->ready_mu);
        // Drops the oldest first. After a long idle time t is 1, so a queue of eight shrinks to
        // its newest entry.
        while (pool->ready.size() > t)
            pool->ready.pop_front();
    }
    request_refill(pool, t);
}

// Holds the pool only during a tick: a pool that its owner dropped without closing it ends
// with its last reference instead of refilling forever.
asio::awaitable<void> pool_maintenance_task(std::weak_ptr<Ovra2Pool> weak) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = Clock::now();
    for (;;) {
        {
            // This strong reference must die with the block, before the wait below, or the task
            // itself would keep the pool alive.
            auto pool = weak.lock();
            if (!pool || pool->closed.load(std::memory_order_relaxed)) co_return;
            maintenance_tick(pool);
        }
        // Counts from the planned time and not from now, so the time a tick takes does not add up
        // as drift.
        next += kMaintenanceTick;
        const auto now = Clock::now();
        // If next is 5 s behind, 5 / 2 gives 2, plus 1 makes 3 ticks or 6 s, which puts next 1 s
        // ahead of now and on the original grid.
        if (next <= now)
            next += ((now - next) / kMaintenanceTick + 1) * kMaintenanceTick;  // skip missed ticks
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace

// Members are initialised in the order of their declaration: target reads config and not_before
// reads last_used, so each pair must keep its order in the struct.
Ovra2Pool::Ovra2Pool(asio::any_io_executor ex, SharedOvra2Config cfg, ReadyOpener open)
    : executor(std::move(ex)),
      config(std::move(cfg)),
      opener(std::move(open)),
      last_used(Clock::now()),
      not_before(last_used),
      target(clamp_target(config->pool_size)) {}

Ovra2Pool::~Ovra2Pool() {
    closed.store(true, std::memory_order_relaxed);
}

std::size_t Ovra2Pool::ready_count() {
    std::lock_guard lock(ready_mu);
    return ready.size();
}

SharedOvra2Pool new_ovra2_pool(asio::any_io_executor ex, SharedOvra2Config config) {
    return new_ovra2_pool(std::move(ex), std::move(config), default_opener());
}

// Only registers the pool; the first opens start with ensure_maintenance_task, which a dial calls.
SharedOvra2Pool new_ovra2_pool(asio::any_io_executor ex, SharedOvra2Config config, ReadyOpener opener) {
    auto pool = std::make_shared<Ovra2Pool>(std::move(ex), std::move(config), std::move(opener));
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.prune_locked();
    r.pools.push_back(pool);
    return pool;
}

asio::awaitable<Status> write_target_hello(CarrierStream& stream, TargetHelloRequest request) {
    auto record = frame_target_hello(request);
    if (!record) co_return fail(std::move(record.error()));
    auto written = co_await write_all_carrier(stream, *record);
    co_return written;
}

// Host and initial data are taken by value because the request below only views them, and the
// coroutine frame must own what it views.
asio::awaitable<Result<CarrierStream>> ovra2_dial(SharedOvra2Pool pool, std::string host, std::uint16_t port,
                                                  std::vector<std::uint8_t> initial) {
    if (pool->closed.load(std::memory_order_relaxed))
        co_return fail(ErrorKind::BrokenPipe, "ovra2 pool closed", ErrorCause::PoolClosed);
    Clock::duration idle{};
    {
        const auto now = Clock::now();
        std::lock_guard lock(pool->last_used_mu);
        // Another dial may store a later last_used between this one's clock reading and its lock,
        // so the difference can be negative.
        idle = std::max(now - pool->last_used, Clock::duration::zero());
        pool->last_used = now;
    }
    const auto full = clamp_target(pool->config->pool_size);
    // Restores a target that pool_target shrank to 1; otherwise refill_room would hold the refills
    // below to that one stream.
    if (pool->target.load() != full) pool->target.store(full);
    // The first dial records nothing, since its idle time runs from the creation of the pool and
    // not from an earlier dial.
    if (pool->used.exchange(true)) pool->last_open_after_idle_ms.store(saturating_ms(idle));
    // Comes after last_used is renewed, so that pool_target sees a pool in use and keeps the full
    // target.
    ensure_maintenance_task(pool);

    std::uint64_t count = 1;
    // A dial normally replaces just one stream. With a pool size of 8 and 50 s without a dial, it
    // asks for 8, here and again in top_up after its success.
    if (idle >= kWakeIdle) {
        count = clamp_target(pool->target.load());
        pool->wake_refills.fetch_add(1);
        request_refill(pool, count);
    }

    // Built once, before any stream is taken: a target the hello cannot carry would otherwise
    // cost a good pooled stream and a fresh open only to fail the same way.
    const TargetHelloRequest request{host, port, initial, pool->config->client_id};
    auto record = frame_target_hello(request);
    if (!record) co_return fail(std::move(record.error()));
    while (auto entry = pop_front(*pool)) {
        // Maintenance runs only every 2 s, so an entry can expire between ticks and still be
        // queued.
        if (Clock::now() >= entry->expires_at) {
            pool->stale.fetch_add(1);
            continue;
        }
        // A stream the node has closed since it was queued would swallow the first flight.
        const bool reusable = co_await carrier_reusable(entry->stream);
        if (!reusable) {
            pool->stale.fetch_add(1);
            continue;
        }
        pool->hits.fetch_add(1);
        // Queued streams were opened by the pool's own task; the dialling connection's worker
        // takes the connection over, so its reads and writes need no hop between threads.
        auto here = co_await asio::this_coro::executor;
        carrier_move_to(entry->stream, here);
        auto written = co_await write_all_carrier(entry->stream, *record);
        if (written) {
            record_success(*pool);
            top_up(pool, count);
            co_return std::move(entry->stream);
        }
        pool->stale.fetch_add(1);
        // After a failed write the remaining entries are left alone and the dial goes on to a
        // fresh open.
        break;
    }

    pool->misses.fetch_add(1);
    auto opened = co_await open_for_pool(pool);
    // Failures of the dial's own open leave fail_streak and dial_errors as they are; push_ready
    // changes those for refill opens.
    if (!opened) co_return fail(std::move(opened.error()));
    if (auto written = co_await write_all_carrier(*opened, *record); !written)
        co_return fail(std::move(written.error()));
    record_success(*pool);
    top_up(pool, count);
    co_return std::move(*opened);
}

void ensure_maintenance_task(const SharedOvra2Pool& pool) {
    bool expected = false;
    // The exchange lets one caller through, so racing dials start a single maintenance task per
    // pool.
    if (!pool->maintenance_started.compare_exchange_strong(expected, true)) return;
    request_refill(pool, pool_target(*pool));
    // The pool converts to a weak_ptr here, so the spawned task does not own it.
    asio::co_spawn(asio::make_strand(pool->executor), pool_maintenance_task(pool), asio::detached);
}

namespace {

// The gate shared by request_refill and top_up: how many opens may start now (0: none).
std::uint64_t refill_room(Ovra2Pool& pool, std::uint64_t n, bool hold_while_opening) {
    if (pool.closed.load(std::memory_order_relaxed)) return 0;
    const std::uint64_t ready = pool.ready_count();
    const std::uint64_t in_flight = pool.pending.load();
    const std::uint64_t wanted = clamp_target(pool.target.load());
    // Also keeps the unsigned subtraction below from wrapping. With 8 wanted, 3 ready and 2 in
    // flight, an n of 8 gives 3 and an n of 1 gives 1.
    if (ready + in_flight >= wanted) return 0;
    // With an empty queue, request_refill waits for the outcome of the open in flight. top_up
    // passes false because it runs after an open or a write has succeeded.
    if (hold_while_opening && ready == 0 && in_flight > 0) return 0;
    {
        std::lock_guard lock(pool.refill_mu);
        if (Clock::now() < pool.not_before) return 0;
    }
    return std::min(n, wanted - ready - in_flight);
}

// Each open on the next worker of the pool's runtime: the opens' handshakes all on the pool's
// own worker made that one thread the pace of the refill under a high connection rate.
asio::any_io_executor open_executor(const Ovra2Pool& pool) {
    using IoExecutor = asio::io_context::executor_type;
    // target returns null unless the executor holds exactly this type, so a bare io_context
    // executor and a strand around one are tried in turn; another kind keeps its own executor.
    if (const auto* io = pool.executor.target<IoExecutor>())
        return asio::make_strand(runtime::next_worker_context(io->context()));
    if (const auto* strand = pool.executor.target<asio::strand<IoExecutor>>())
        return asio::make_strand(runtime::next_worker_context(strand->get_inner_executor().context()));
    return asio::make_strand(pool.executor);
}

}  // namespace

void request_refill(const SharedOvra2Pool& pool, std::uint64_t n) {
    if (n == 0) return;
    const auto count = refill_room(*pool, n, true);
    if (count == 0) return;
    // Raised before the spawn, so that a refill_room call made before the task runs already counts
    // this open.
    pool->pending.fetch_add(1);
    asio::co_spawn(open_executor(*pool), refill_task(pool, count), asio::detached);
}

void top_up(const SharedOvra2Pool& pool, std::uint64_t n) {
    const auto count = refill_room(*pool, n, false);
    for (std::uint64_t i = 0; i < count; ++i) {
        if (pool->closed.load(std::memory_order_relaxed)) return;
        pool->pending.fetch_add(1);
        asio::co_spawn(open_executor(*pool), single_open_task(pool), asio::detached);
    }
}

// Stores the target as well as returning it. The idle value is 1 and not 0, so an unused pool
// still keeps a stream ready.
std::uint64_t pool_target(Ovra2Pool& pool) {
    Clock::duration idle{};
    {
        std::lock_guard lock(pool.last_used_mu);
        idle = Clock::now() - pool.last_used;
    }
    const auto t = idle >= kShrinkIdle ? 1 : clamp_target(pool.config->pool_size);
    pool.target.store(t);
    return t;
}

// Streams already handed to dials are not touched. The maintenance task ends when it next wakes
// and sees the flag.
void close_ovra2_pool(Ovra2Pool& pool) {
    pool.closed.store(true, std::memory_order_relaxed);
    std::lock_guard lock(pool.ready_mu);
    pool.ready.clear();
}

// The factor (8500 + r) / 10000 runs from 0.85 to 1.15. Streak 1 with r = 1500 gives 2000 ms; from
// streak 6 on m is 60, so r = 0 gives 51000 ms and r = 3000 gives 69000, cut to 60000.
std::chrono::milliseconds refill_backoff(std::uint32_t streak, std::uint32_t r) {
    const std::uint64_t m =
        std::min<std::uint64_t>(std::uint64_t{1} << std::min<std::uint32_t>(streak, 6), 60);
    const std::uint64_t delay = 1000 * m * (8500 + r) / 10000;
    return std::chrono::milliseconds(std::min<std::uint64_t>(delay, 60000));
}

bool push_ready(Ovra2Pool& pool, Result<ReadyStream> opened) {
    if (opened) {
        record_success(pool);
        if (pool.closed.load(std::memory_order_relaxed)) return true;
        // The remainder is 0 to 15000 ms, so an entry lives 55 to 70 s and streams opened in one
        // burst do not share one expiry.
        const auto lifetime = kEntryLifetime + std::chrono::milliseconds(crypto::random_u32() %
                                                                         (kEntryLifetimeSpread.count() + 1));
        std::lock_guard lock(pool.ready_mu);
        // The queue may have filled or the target shrunk during the open. The surplus stream is
        // dropped, yet the open counts as a success.
        if (pool.ready.size() >= clamp_target(pool.target.load())) return true;
        pool.ready.push_back(PooledStream{std::move(*opened), Clock::now() + lifetime});
        return true;
    }
    {
        std::lock_guard lock(pool.refill_mu);
        // Stops at the maximum: a wrap to 0 would bring back the shortest delay.
        if (pool.fail_streak < std::numeric_limits<std::uint32_t>::max()) ++pool.fail_streak;
        pool.not_before = Clock::now() + refill_backoff(pool.fail_streak, crypto::random_u32() % 3001);
    }
    pool.dial_errors.fetch_add(1);
    if (opened.error().kind == ErrorKind::TimedOut) pool.dial_timeouts.fetch_add(1);
    return false;
}

// The returned pointers own their pools, so the caller may use them after the registry lock is
// gone.
std::vector<SharedOvra2Pool> ovra2_pools() {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.prune_locked();
    std::vector<SharedOvra2Pool> out;
    for (const auto& w : r.pools)
        if (auto p = w.lock()) out.push_back(std::move(p));
    return out;
}

std::vector<std::pair<std::string, std::uint64_t>> ovra2_pool_statistics() {
    struct Sums {
        std::uint64_t pools = 0, idle = 0, pending = 0, target = 0, hits = 0, misses = 0, dial_errors = 0,
                      dial_timeouts = 0, stale = 0, wake_refills = 0, last_open_after_idle_ms = 0;
        // The queue length is passed in because the caller holds ready_mu, which ready_count would
        // lock again.
        void add(Ovra2Pool& p, std::size_t queued) {
            ++pools;
            idle += queued;
            pending += p.pending.load();
            target += clamp_target(p.target.load());
            hits += p.hits.load();
            misses += p.misses.load();
            dial_errors += p.dial_errors.load();
            dial_timeouts += p.dial_timeouts.load();
            stale += p.stale.load();
            wake_refills += p.wake_refills.load();
            last_open_after_idle_ms = std::max(last_open_after_idle_ms, p.last_open_after_idle_ms.load());
        }
    } all, tcp, uot;

    {
        auto& r = registry();
        std::lock_guard lock(r.mu);
        r.prune_locked();
        for (const auto& w : r.pools) {
            auto p = w.lock();
            if (!p) continue;
            // The lock order is registry first, then ready_mu. The lock is declared after p, so it
            // is released before p can drop the last reference and destroy the mutex.
            std::lock_guard queue_lock(p->ready_mu);
            const auto queued = p->ready.size();
            all.add(*p, queued);
            (p->uot ? uot : tcp).add(*p, queued);
        }
    }

    std::vector<std::pair<std::string, std::uint64_t>> out;
    // Gives eleven keys for each of three prefixes, 33 entries in a fixed order, with zeros when
    // no pool is live.
    for (const auto& [prefix, s] :
         {std::pair<const char*, const Sums&>{"ovra2", all}, {"ovra2Tcp", tcp}, {"ovra2Uot", uot}}) {
        const std::string p(prefix);
        out.emplace_back(p + "Pools", s.pools);
        out.emplace_back(p + "PoolIdle", s.idle);
        out.emplace_back(p + "PoolPending", s.pending);
        out.emplace_back(p + "PoolTargetIdle", s.target);
        out.emplace_back(p + "PoolHits", s.hits);
        out.emplace_back(p + "PoolMisses", s.misses);
        out.emplace_back(p + "PoolDialErrors", s.dial_errors);
        out.emplace_back(p + "PoolDialTimeouts", s.dial_timeouts);
        out.emplace_back(p + "PoolStale", s.stale);
        out.emplace_back(p + "PoolWakeRefills", s.wake_refills);
        out.emplace_back(p + "PoolLastOpenAfterIdleMs", s.last_open_after_idle_ms);
    }
    return out;
}

}  // namespace tessel::ovra2
