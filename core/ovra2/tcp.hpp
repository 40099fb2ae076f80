#pragma once
// The pool of ready ovra2 streams of one node and the dial that uses it. A dial takes a fresh
// pooled stream (or opens one), writes the target hello with every initial byte of the caller in
// it, and hands the stream over; after that it carries the application's bytes unchanged.
// Background tasks refill the queue, expire old entries and shrink the pool while the node is
// idle.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ovra2/carrier_stream.hpp"
#include "ovra2/client_config.hpp"
#include "ovra2/entry_race.hpp"
#include "ovra2/records.hpp"
#include "runtime/io_error.hpp"

namespace tessel::ovra2 {

inline constexpr std::uint64_t kMaxPoolTarget = 64;
inline constexpr std::chrono::seconds kOpenLimit{10};
inline constexpr std::chrono::seconds kWakeIdle{45};
inline constexpr std::chrono::seconds kShrinkIdle{300};
inline constexpr std::chrono::seconds kMaintenanceTick{2};
inline constexpr std::chrono::seconds kEntryLifetime{55};
inline constexpr std::chrono::milliseconds kEntryLifetimeSpread{15000};

// How the pool gets a ready stream: the entry race with a 10 s limit, unless a test says
// otherwise.
using ReadyOpener = std::function<boost::asio::awaitable<Result<ReadyStream>>(const SharedOvra2Config&)>;

struct PooledStream {
    ReadyStream stream;
    Instant expires_at;  // not used from this instant on
};

struct Ovra2Pool {
    Ovra2Pool(boost::asio::any_io_executor ex, SharedOvra2Config config, ReadyOpener opener);
    ~Ovra2Pool();
    Ovra2Pool(const Ovra2Pool&) = delete;
    Ovra2Pool& operator=(const Ovra2Pool&) = delete;

    const boost::asio::any_io_executor executor;  // where the background tasks run
    const SharedOvra2Config config;
    const ReadyOpener opener;

    std::mutex ready_mu;
    std::deque<PooledStream> ready;  // oldest first

    std::mutex last_used_mu;
    Instant last_used;

    std::mutex refill_mu;
    Instant not_before;
    std::uint32_t fail_streak = 0;

    std::atomic<std::uint64_t> target;
    std::atomic<std::uint64_t> hits{0};
    std::atomic<std::uint64_t> misses{0};
    std::atomic<std::uint64_t> dial_errors{0};
    std::atomic<std::uint64_t> dial_timeouts{0};
    std::atomic<std::uint64_t> stale{0};
    std::atomic<std::uint64_t> wake_refills{0};
    std::atomic<std::uint64_t> last_open_after_idle_ms{0};
    std::atomic<std::uint64_t> pending{0};
    bool uot = false;  // serves the UDP-over-stream lane; set before the pool is shared
    std::atomic<bool> used{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> maintenance_started{false};

    std::size_t ready_count();
};

using SharedOvra2Pool = std::shared_ptr<Ovra2Pool>;

// A registered pool whose background tasks run on `ex`.
SharedOvra2Pool new_ovra2_pool(boost::asio::any_io_executor ex, SharedOvra2Config config);
SharedOvra2Pool new_ovra2_pool(boost::asio::any_io_executor ex, SharedOvra2Config config, ReadyOpener opener);

// "ovra2 pool closed" (broken pipe, cause PoolClosed) once the pool is closed; callers retry once
// on a newer dialer when they see that cause.
boost::asio::awaitable<Result<CarrierStream>> ovra2_dial(SharedOvra2Pool pool, std::string host,
                                                         std::uint16_t port,
                                                         std::vector<std::uint8_t> initial);

void ensure_maintenance_task(const SharedOvra2Pool& pool);
void request_refill(const SharedOvra2Pool& pool, std::uint64_t n);
void top_up(const SharedOvra2Pool& pool, std::uint64_t n);
std::uint64_t pool_target(Ovra2Pool& pool);
void close_ovra2_pool(Ovra2Pool& pool);
inline void ovra2_pool_close(Ovra2Pool& pool) {
    close_ovra2_pool(pool);
}

// Takes the result of one refill open; tells whether the open succeeded, kept or not.
bool push_ready(Ovra2Pool& pool, Result<ReadyStream> opened);

// The refill back-off after `streak` failures in a row, with r drawn from 0..3000.
std::chrono::milliseconds refill_backoff(std::uint32_t streak, std::uint32_t r);

// The target hello in one record, written whole; no flush, nothing read. The request's texts
// must outlive the call. On an error the stream is unusable.
boost::asio::awaitable<Status> write_target_hello(CarrierStream& stream, TargetHelloRequest request);

// The statistics of the live pools, summed (the idle time of the latest dial: the largest),
// under the snapshot's keys: ovra2Pools ... ovra2PoolLastOpenAfterIdleMs, then the same with the
// prefixes ovra2Tcp and ovra2Uot.
std::vector<std::pair<std::string, std::uint64_t>> ovra2_pool_statistics();
// The live pools of the process, oldest first.
std::vector<SharedOvra2Pool> ovra2_pools();

}  // namespace tessel::ovra2
