/*
 * Produces a MorphStream for a target, over a pooled TLS connection when a fresh one is at hand
 * and otherwise over a new TCP and TLS connection. morph_dial_entry calls dial_conn, which hands
 * either kind of connection to morph_dial; after a success it starts a background refill. Dials
 * and background tasks share the pool and reach it under pool_mutex, while the atomics `cancelled`
 * and `refilling` steer them without a lock. Each background task holds a shared_ptr to the
 * dialer, so the dialer outlives the tasks that use it.
 */
#include "morph/dialer.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "crypto/random.hpp"
#include "morph/await_helpers.hpp"
#include "morph/handshake.hpp"
#include "ovra/dialer.hpp"
#include "ovra/socket_connect.hpp"
#include "runtime/log.hpp"
#include "runtime/timeout.hpp"

namespace tessel::morph {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kInitialFill = 2;
// Upper bound for one refill. A pool three short gets two connections, and a later successful dial
// can ask for the third.
constexpr std::size_t kRefillMax = 2;

// Draws a new random number per connection, so with a root that contains a dot each connection
// gets a first label of its own.
std::string new_server_name(const MorphDialerSettings& s) {
    return tls_server_name(s.morph_sni_root, s.sni, s.server, crypto::random_u32());
}

// A failure is dropped because the option affects latency alone: without it small writes may be
// held back, but the connection still works.
void set_no_delay(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

// Each task gets its own strand, so its handlers never run concurrently even when several threads
// serve the executor. Nobody waits for the task: its result and any exception are discarded, so
// the body has to report what matters itself.
void detach(const std::shared_ptr<MorphDialer>& dialer, asio::awaitable<void> body) {
    asio::co_spawn(asio::make_strand(dialer->executor), std::move(body), asio::detached);
}

// The steps of warm_connect, without its time limit.
asio::awaitable<Result<WarmEntry>> warm_connect_steps(std::shared_ptr<MorphDialer> dialer) {
    std::string connect_target = dialer->connect_target();
    auto socket = co_await ovra::resolve_and_connect(std::move(connect_target));
    if (!socket) co_return fail(std::move(socket.error()));
    set_no_delay(*socket);
    auto tls = make_tls_stream(std::move(*socket), *dialer->tls_config, new_server_name(dialer->settings));
    if (!tls) co_return fail(std::move(tls.error()));
    auto [ec] = co_await (*tls)->async_handshake(asio::ssl::stream_base::client, kTuple);
    // Cancellation is thrown, not returned, so that it unwinds the coroutine and is not mistaken
    // for a failed TLS handshake.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return fail(ErrorKind::Other, "warm tls: " + ec.message());
    // The age of an entry counts from here, after the handshake, so time spent connecting does not
    // shorten its life in the pool.
    co_return WarmEntry{std::move(*tls), Clock::now()};
}

// One connection of a fill, pooled the moment it is ready: a sibling that hangs to its time
// limit must not age it past use.
asio::awaitable<void> refill_one_task(std::shared_ptr<MorphDialer> dialer) {
    // A failed connect is neither logged nor retried; the pool stays one short until another fill.
    auto entry = co_await warm_connect(dialer);
    if (entry) warm_pool_push(*dialer, std::move(*entry));
}

// Opens n connections in parallel, each a task of its own that pools its success, and waits for
// them all. Every task stays owned by the executor, so a runtime that stops mid-fill frees them
// all.
asio::awaitable<void> pool_fill(std::shared_ptr<MorphDialer> dialer, std::size_t n) {
    using Op = decltype(asio::co_spawn(std::declval<asio::any_io_executor>(), refill_one_task(dialer),
                                       asio::deferred));
    // The decltype above only names the operation type and starts nothing. Callers pass an n of at
    // least 1.
    std::vector<Op> ops;
    ops.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const asio::any_io_executor strand = asio::make_strand(dialer->executor);
        auto connect = refill_one_task(dialer);
        // With asio::deferred this only packages the task. The connects start together when the
        // group is awaited below.
        ops.push_back(asio::co_spawn(strand, std::move(connect), asio::deferred));
    }
    // wait_for_all lets the siblings run on when one task ends or throws; completion order and
    // exceptions are then ignored.
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    [[maybe_unused]] auto [order, faults] =
        co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

// Gives back the flag that morph_dial_entry took, but not before every connect of the batch has
// ended, so batches started there do not overlap.
asio::awaitable<void> refill_task(std::shared_ptr<MorphDialer> dialer, std::size_t n) {
    co_await pool_fill(dialer, n);
    dialer->refilling.store(false);
}

// The clock is read with the lock already held, so a wait for the lock cannot make an entry look
// younger than it is.
void warm_pool_prune(MorphDialer& dialer) {
    std::lock_guard lock(dialer.pool_mutex);
    dialer.pool.prune(Clock::now());
}

asio::awaitable<void> warm_pool_initial_fill(std::shared_ptr<MorphDialer> dialer) {
    co_await pool_fill(dialer, kInitialFill);
    // The count comes from the pool itself, so a connection that a dial has already taken is
    // missing from it.
    TLOG_WARN(kLogTarget, "[Morph] warm pool initial fill: {}/{} (max {})", dialer->pooled_count(),
              kInitialFill, kWarmPoolMax);
    // This loop removes stale entries and opens none; replacements come from the refills. It holds
    // the dialer through its shared_ptr, so cancellation is what lets both go.
    for (;;) {
        // Checked on both sides of the sleep: here to avoid one more second of waiting after a
        // cancel during the fill or a prune, below to skip a pointless prune.
        if (dialer->cancelled.load()) co_return;
        co_await runtime::sleep_for(std::chrono::seconds(1));
        if (dialer->cancelled.load()) co_return;
        warm_pool_prune(*dialer);
    }
}

// Takes the oldest fresh pooled connection, logging the stale ones dropped ahead of it.
std::optional<WarmEntry> warm_pool_take(MorphDialer& dialer) {
    std::lock_guard lock(dialer.pool_mutex);
    auto taken = dialer.pool.take(Clock::now());
    for (std::size_t i = 0; i < taken.stale_count; ++i)
        TLOG_WARN(kLogTarget, "[Morph] warm pool drop stale entry age={}ms", taken.stale_ages[i].count());
    if (taken.entry)
        TLOG_WARN(kLogTarget, "[Morph] warm pool HIT (entry age {}ms)", taken.entry_age->count());
    // A member is not moved implicitly on return, and the entry owns its stream through a
    // unique_ptr, so the explicit move is required.
    return std::move(taken.entry);
}

}  // namespace

// One TLS context serves every connection of the dialer, warm or cold.
MorphDialer::MorphDialer(MorphDialerSettings s, asio::any_io_executor ex)
    : settings(std::move(s)), tls_config(make_tls_config()), executor(std::move(ex)) {}

// `connect_host` changes the TCP destination alone. The TLS server name and the WebSocket host are
// derived without it.
std::string MorphDialer::connect_target() const {
    return fmt::format("{}:{}", settings.connect_host.value_or(settings.server), settings.server_port);
}

std::size_t MorphDialer::pooled_count() {
    std::lock_guard lock(pool_mutex);
    return pool.size();
}

std::shared_ptr<MorphDialer> build_morph_dialer(MorphDialerSettings settings, asio::any_io_executor ex) {
    return std::make_shared<MorphDialer>(std::move(settings), std::move(ex));
}

Result<std::shared_ptr<MorphDialer>> build_morph_dialer(asio::any_io_executor ex, std::string server,
                                                        std::string morph_sni_root, std::string sni,
                                                        std::string api_path, std::string resolved_address,
                                                        const crypto::X25519Key& static_pub,
                                                        std::uint64_t mode, std::uint32_t auth_id,
                                                        std::uint16_t server_port, bool skip_cert_verify) {
    if (skip_cert_verify)
        return fail(ErrorKind::InvalidInput, "certificate verification cannot be turned off for Morph");
    // The mode is checked and then not stored.
    if (mode != 1 && mode != 2)
        return fail(ErrorKind::InvalidInput, fmt::format("unknown Morph mode {}", mode));
    MorphDialerSettings s;
    s.server = std::move(server);
    s.morph_sni_root = std::move(morph_sni_root);
    s.sni = std::move(sni);
    s.api_path = api_path.empty() ? std::string(kDefaultApiPath) : std::move(api_path);
    // An empty address leaves `connect_host` unset, which makes connect_target use `server`.
    if (!resolved_address.empty()) s.connect_host = std::move(resolved_address);
    s.static_pub = static_pub;
    s.auth_id = auth_id;
    s.server_port = server_port;
    return build_morph_dialer(std::move(s), std::move(ex));
}

// The switch is read once here. Turning it off later stops new refills but not this task, which
// runs until cancellation.
void start_warm_pool(std::shared_ptr<MorphDialer> dialer) {
    if (!dialer->warm_pool_enabled.load()) return;
    auto body = warm_pool_initial_fill(dialer);
    detach(dialer, std::move(body));
}

// The count may change while the connection is being made, so warm_pool_push tests for room again.
// This path does not take `refilling` and can run beside a batch.
void warm_pool_refill_one(std::shared_ptr<MorphDialer> dialer) {
    if (dialer->cancelled.load() || !dialer->warm_pool_enabled.load() ||
        dialer->pooled_count() >= kWarmPoolMax)
        return;
    auto body = refill_one_task(dialer);
    detach(dialer, std::move(body));
}

void warm_pool_push(MorphDialer& dialer, WarmEntry entry) {
    if (dialer.cancelled.load()) return;  // `entry` closes as it goes
    // `entry` is a parameter and the lock a local, so an entry the pool did not take is closed
    // after the lock is released.
    std::lock_guard lock(dialer.pool_mutex);
    dialer.pool.push(entry);  // a full pool leaves it with us, to be closed
}

asio::awaitable<Result<WarmEntry>> warm_connect(std::shared_ptr<MorphDialer> dialer) {
    auto steps = warm_connect_steps(dialer);
    auto limited = co_await runtime::with_timeout(std::move(steps), kWarmConnectLimit);
    // The outer result tells whether the limit was met; a connect or TLS error travels in the
    // inner one and is passed on unchanged below.
    if (!limited) co_return fail(ErrorKind::TimedOut, "warm pool handshake timeout");
    co_return std::move(*limited);
}

asio::awaitable<Result<MorphStream>> dial_conn(std::shared_ptr<MorphDialer> dialer, net::Target target,
                                               ByteView initial) {
    // Tested at the start only: a dial already past this point is not interrupted by morph_cancel.
    if (dialer->cancelled.load()) co_return fail(ErrorKind::Other, "dialer cancelled");
    // Also covers a failed pool attempt, since the cold path hands the same start to morph_dial
    // for the total time.
    const auto start = Clock::now();
    const auto& s = dialer->settings;
    TLOG_WARN(kLogTarget, "[Morph] dial_conn target_kind={} server_port={} idata={}B",
              target_kind_name(target), s.server_port, initial.size());

    if (auto entry = warm_pool_take(*dialer)) {
        // Warm connections were opened by the pool's task; this connection's worker takes the
        // socket over, so its reads and writes need no hop between threads.
        auto here = co_await asio::this_coro::executor;
        ovra::move_socket_to(entry->stream->next_layer(), here);
        // `target` and `initial` stay usable for the cold path. Each morph_dial call builds its
        // own first flight with a new ephemeral key, so a second attempt shares no key or nonce
        // with the first.
        auto pooled = co_await morph_dial(std::move(entry->stream), start, dialer, target, initial, true);
        if (pooled) co_return std::move(*pooled);
        TLOG_WARN(kLogTarget, "[Morph] pool path failed -> cold dial fallback: {}", pooled.error().text);
    }

    const auto tcp_start = Clock::now();
    std::string connect_target = dialer->connect_target();
    auto socket = co_await ovra::resolve_and_connect(std::move(connect_target));
    if (!socket) {
        TLOG_WARN(kLogTarget, "[Morph] TCP FAIL server_port={}: {}", s.server_port, socket.error().text);
        co_return fail(std::move(socket.error()));
    }
    TLOG_WARN(kLogTarget, "[Morph] TCP ok server_port={} ({}ms) [warm pool MISS]", s.server_port,
              whole_ms(tcp_start, Clock::now()));
    set_no_delay(*socket);

    const auto tls_start = Clock::now();
    auto tls = make_tls_stream(std::move(*socket), *dialer->tls_config, new_server_name(s));
    if (!tls) {
        // Cuts the prefix that the log line already states; the returned error keeps it. Every
        // error of make_tls_stream must start with this prefix, because substr throws
        // std::out_of_range on a text shorter than its 9 characters.
        const std::string_view reason =
            std::string_view(tls.error().text).substr(std::string_view("bad sni: ").size());
        TLOG_ERROR(kLogTarget, "[Morph] TLS bad sni: {}", reason);
        co_return fail(std::move(tls.error()));
    }
    auto [ec] = co_await (*tls)->async_handshake(asio::ssl::stream_base::client, kTuple);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
        TLOG_WARN(kLogTarget, "[Morph] TLS FAIL: {}", ec.message());
        co_return fail(ErrorKind::Other, "tls handshake: " + ec.message());
    }
    TLOG_WARN(kLogTarget, "[Morph] TLS ok ({}ms)", whole_ms(tls_start, Clock::now()));
    co_return co_await morph_dial(std::move(*tls), start, dialer, target, initial, false);
}

asio::awaitable<Result<MorphDial>> morph_dial_entry(std::shared_ptr<MorphDialer> dialer, net::Target target,
                                                    ByteView initial) {
    auto stream = co_await dial_conn(dialer, target, initial);
    if (!stream) co_return fail(std::move(stream.error()));
    // Uses the same rule as prepare_upgrade, so the count matches what was really sealed into the
    // first flight.
    const std::size_t consumed = carried_initial_length(initial.size());

    // The exchange comes last so that the flag is taken only when the other tests pass; otherwise
    // a dial on a cancelled dialer would set it with no task to clear it. A failed dial returns
    // above and starts no refill.
    if (!dialer->cancelled.load() && dialer->warm_pool_enabled.load() && !dialer->refilling.exchange(true)) {
        const std::size_t count = dialer->pooled_count();
        if (count >= kWarmPoolMax) {
            // No task will run to clear the flag, so it is given back here; left set, it would
            // block later refills.
            dialer->refilling.store(false);
        } else {
            // `count` is below the maximum here, so the subtraction cannot wrap. One free place
            // opens one connection, three free places open two.
            auto body = refill_task(dialer, std::min(kWarmPoolMax - count, kRefillMax));
            detach(dialer, std::move(body));
        }
    }
    co_return MorphDial{std::move(*stream), consumed};
}

void morph_cancel(MorphDialer& dialer) {
    // Set before the pool is cleared, so a push that starts later closes its entry. The prune loop
    // sees the flag at its next check, about a second later at most.
    dialer.cancelled.store(true);
    std::lock_guard lock(dialer.pool_mutex);
    const std::size_t n = dialer.pool.clear();
    if (n > 0) TLOG_WARN(kLogTarget, "[Morph] cancelled, dropped {} pooled streams", n);
}

}  // namespace tessel::morph
