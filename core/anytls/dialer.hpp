#pragma once
// The outbound dialer of one AnyTLS node: its pool of sessions, the landing connect that
// opens a new session, the everyday dial that reuses or opens one, the fresh-session dial for
// connections that must not share, and the warm slots that keep sessions ready.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "net/target.hpp"
#include "anytls/session.hpp"
#include "anytls/stream.hpp"
#include "runtime/task.hpp"

namespace tessel::anytls {

struct AnyTLSConfig {
    std::string server;
    // TLS server name; the connection uses `server` when this is empty.
    std::string sni;
    std::string password;
    // Address to connect to instead of resolving `server`.
    std::optional<std::string> server_ip;
    std::uint64_t pool_size = 1;
    std::uint16_t server_port = 0;
    // Skip certificate verification: only when the node's configuration asks for it.
    bool insecure = false;
};

inline constexpr std::size_t kMaxSlots = 32;
inline constexpr std::size_t kMaxWarmSlots = 4;

// 0 gives 16 slots, anything else at most 32.
std::size_t slot_count_for(std::uint64_t pool_size);

class AnyTLSPool {
  public:
    AnyTLSPool(AnyTLSConfig cfg, std::shared_ptr<boost::asio::ssl::context> tls_ctx);
    AnyTLSPool(const AnyTLSPool&) = delete;
    AnyTLSPool& operator=(const AnyTLSPool&) = delete;

    const AnyTLSConfig config;
    const std::shared_ptr<boost::asio::ssl::context> tls;
    const PasswordDigest password_digest;
    // Time limits of the pool's sessions.
    SessionTimings timings;

    std::size_t slot_count() const { return slots_.size(); }
    // The session in a slot (empty when there is none).
    std::shared_ptr<AnyTLSSession> slot(std::size_t index);

    // Slot list; `slot_mu` is held only for reads and writes of it, never across a wait.
    std::mutex slot_mu;
    std::vector<std::shared_ptr<AnyTLSSession>>& slots() { return slots_; }
    std::atomic<std::uint64_t> next_slot{0};

    std::mutex warm_mu;
    std::vector<runtime::Task<void>> warm_tasks;

    struct WarmBackoff {
        std::chrono::steady_clock::time_point not_before;
        std::uint32_t failures = 0;
    };
    std::mutex backoff_mu;
    WarmBackoff backoff;

    std::atomic<bool> keeper_started{false};
    std::atomic<bool> cancelled{false};

  private:
    std::vector<std::shared_ptr<AnyTLSSession>> slots_;
};

// The pool of one node: opens nothing and starts nothing. Fails only when its TLS client
// configuration cannot be made (an unusable BRENLOW_EXTRA_CA file is a warning, not a failure).
Result<std::shared_ptr<AnyTLSPool>> build_anytls_config(AnyTLSConfig config);

// Retires the pool: dials fail with "dialer cancelled", warm tasks are aborted, slots emptied.
// Streams in use keep their sessions until they end.
void anytls_cancel(AnyTLSPool& pool);
inline void anytls_pool_close(AnyTLSPool& pool) {
    anytls_cancel(pool);
}
inline void close_anytls_pool(AnyTLSPool& pool) {
    anytls_cancel(pool);
}

// "<server_ip or server>:<server_port>".
std::string landing_address(const AnyTLSConfig& config);

struct Landed {
    std::shared_ptr<AnyTLSSession> session;
    AnyTLSStream stream;
};

// A new session whose opening write already carries stream 1 to `target`. Errors:
// "anytls_landing_connect_timeout addr=", "anytls_landing_connect_failed addr=...: ",
// "bad sni: ", "anytls_landing_tls_timeout addr=", "anytls_landing_tls_failed addr=...: ",
// and the target's own errors, which are found before anything is connected.
boost::asio::awaitable<Result<Landed>> anytls_landing_connect(std::shared_ptr<AnyTLSPool> pool,
                                                              net::Target target);

// A session of its own for one stream (never pooled); "dialer cancelled" on a cancelled pool.
boost::asio::awaitable<Result<AnyTLSStream>> anytls_fresh_session(std::shared_ptr<AnyTLSPool> pool,
                                                                  net::Target target);

// A stream to `target` on the live session of the next slot, or on a new session stored there.
boost::asio::awaitable<Result<AnyTLSStream>> dial_conn(std::shared_ptr<AnyTLSPool> pool, net::Target target);

// Fills one slot with a ready session that carries no stream. Success also when nothing needed
// doing or the session could not be kept; an error only when a connection step failed.
boost::asio::awaitable<Status> anytls_dial_warm(std::shared_ptr<AnyTLSPool> pool, std::size_t slot);

// One fill attempt per warm slot (min(slots, 4)) and, once per pool, the keeper that refills
// them every 3 s; the tasks run on `executor` and are registered with the pool. Returns at once.
void start_warm_slots(std::shared_ptr<AnyTLSPool> pool, boost::asio::any_io_executor executor);
boost::asio::awaitable<void> warm_slot_task(std::shared_ptr<AnyTLSPool> pool, std::size_t slot);
boost::asio::awaitable<void> warm_one_slot(std::shared_ptr<AnyTLSPool> pool, std::size_t slot);
boost::asio::awaitable<void> warm_slot_keeper(std::weak_ptr<AnyTLSPool> pool);
// Adds a task to the pool's warm tasks, so that anytls_cancel aborts it.
void register_warm_task(AnyTLSPool& pool, runtime::Task<void> task);
// Counts a failed keeper fill and moves the not-before time by the back-off.
void record_warm_failure(AnyTLSPool& pool);
// The back-off after `failures` consecutive failures, for a jitter J of 8500..11500.
std::chrono::milliseconds warm_backoff_delay(std::uint32_t failures, std::uint32_t jitter);

}  // namespace tessel::anytls
