#pragma once
// Service mode's TUN egress: one numbered generation of a node's dialer together with the
// bypass host routes that keep the node's server reachable outside the tunnel. A switch
// prepares a new generation, may probe it, and only then lets it replace the current one, so
// the engine keeps running across node switches and a bad node never takes over.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "engine/tun/bypass.hpp"
#include "runtime/rwlock.hpp"
#include "tessel/dial/dial_services.hpp"
#include "tessel/dial/dial_trait.hpp"

namespace tessel {

struct TunEgress {
    config::Config config;  // the dial copy the egress was prepared from
    std::string server_ip;  // what build_dialer resolved the server to
    engine::tun::BypassLease lease;
    SharedDialer dialer;
    std::uint64_t generation = 0;
    // Where the egress's later tasks (its lease releases) run: the runtime it was prepared on.
    boost::asio::any_io_executor executor;
    // Bypass-refresh clock milliseconds of the last refresh by the service dial function.
    mutable std::atomic<std::uint64_t> last_bypass_refresh_ms{0};
};
using SharedTunEgress = std::shared_ptr<const TunEgress>;

// The session's current egress behind an asynchronous read-write lock that guards only the
// handle: dials copy it and let go, a switch holds the write side for the comparison and the
// replacement only.
class TunEgressSlot {
  public:
    explicit TunEgressSlot(SharedTunEgress first) : egress_(std::move(first)) {}
    TunEgressSlot(const TunEgressSlot&) = delete;
    TunEgressSlot& operator=(const TunEgressSlot&) = delete;

    boost::asio::awaitable<SharedTunEgress> current();
    // Installs `next` unless the current generation is equal or higher. Gives back the egress
    // it replaced, or nothing (and leaves the slot alone) when `next` is stale; `current_gen`
    // receives the generation that was current.
    boost::asio::awaitable<std::optional<SharedTunEgress>> install_if_newer(SharedTunEgress next,
                                                                            std::uint64_t& current_gen);

  private:
    runtime::AsyncRwLock lock_;
    SharedTunEgress egress_;
};
using SharedTunEgressSlot = std::shared_ptr<TunEgressSlot>;

// EGRESS_GENERATION: 1, 2, 3, ... in one atomic step per preparation.
std::uint64_t next_egress_generation();

// Resolves the server, leases its bypass routes and builds the dialer; on failure the lease
// goes at once and the text is build_dialer's.
boost::asio::awaitable<std::expected<SharedTunEgress, std::string>> prepare_tun_egress(
    config::Config config, std::uint64_t generation, DialServices& services);

// An egress that never carried traffic: its dialer is closed, its lease released at once.
void discard_tun_egress(SharedTunEgress egress, std::string_view reason, DialServices& services);

// A generation replaced by a later one: its dialer is closed, its lease kept 120 s more.
void retire_tun_egress(SharedTunEgress egress, DialServices& services);

enum class ProbeErrorCode { Timeout, Failed };

struct PreSwapProbeError {
    std::uint64_t timeout_ms = 0;
    std::uint64_t elapsed_ms = 0;
    std::string detail;
    ProbeErrorCode code = ProbeErrorCode::Failed;
    std::size_t protocol = 0;  // the dialer's code: 0 ovra2, 1 Morph, 2 AnyTLS
    // "code=<code> protocol=<protocol> timeout_ms=<n> elapsed_ms=<n> detail=<detail>"
    std::string text() const;
};

// The probe's time settings; tests shorten them.
struct ProbeTimings {
    std::chrono::milliseconds base{6000};      // the budget of an ovra2 dialer
    std::chrono::milliseconds per_kind{2000};  // added per step of the dialer's code
    std::chrono::milliseconds warm_wait{1500};
    std::chrono::milliseconds warm_check{20};
};

// Opens (and drops) one stream to the probe host on port 80 through `dialer` within
// 6 s + 2 s x kind; gives the elapsed milliseconds. An ovra2 pool first gets up to 1.5 s to
// hold a ready stream.
boost::asio::awaitable<std::expected<std::uint64_t, PreSwapProbeError>> pre_swap_probe(SharedDialer dialer,
                                                                                      ProbeTimings timings = {});

// The same probe in the background after a swap; only logs its result.
boost::asio::awaitable<void> tun_egress_probe_task(SharedTunEgress egress, std::string phase,
                                                   ProbeTimings timings = {});
// Starts that probe as a task of its own on the egress's runtime; nobody waits for it.
void start_tun_egress_probe(SharedTunEgress egress, std::string phase, ProbeTimings timings = {});

// Equal keys mean the same node: kind, number, address, names and a hash of the secrets.
std::string node_identity_key(const config::Config& config);

}  // namespace tessel
