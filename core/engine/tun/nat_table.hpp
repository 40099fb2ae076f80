#pragma once
// The port NAT of the SystemTCP path. The pump gives every TCP flow from the adapter a NAT
// port in 10000..60000 and rewrites it to come from the peer address with that port, so the
// system's own TCP stack completes the connection with the SystemTCP listener; the table maps
// the port back to the flow for the listener's answers and for the connection handler, which
// learns the real destination from the accepted socket's peer port.
//
// An entry lives as long as its connection: the handler attaches to it when it accepts the
// connection and detaches when the connection ends; an attached entry is never swept, however
// long the connection stays silent. After the detach the entry still translates the closing
// packets and is swept once idle, so a port is never handed to a new flow while the system
// stack may still hold the old connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/ipv4.hpp"

namespace tessel::engine::tun {

using Clock = std::chrono::steady_clock;

struct FlowKey {
    Ipv4 src_ip;
    std::uint16_t src_port = 0;
    Ipv4 dst_ip;
    std::uint16_t dst_port = 0;

    bool operator==(const FlowKey&) const = default;
};

// "FlowKey { src_ip: 10.0.0.2, src_port: 51000, dst_ip: 192.0.2.7, dst_port: 443 }"
std::string to_string(const FlowKey& key);

struct FlowKeyHash {
    std::size_t operator()(const FlowKey& key) const noexcept;  // keyed per process
};

struct NatEntry {
    std::uint16_t nat_port = 0;
    Clock::time_point last_seen;
    FlowKey flow;
    // Connections of the handler that hold the entry (0 or 1 in practice).
    std::uint32_t attached = 0;
};

inline constexpr std::uint16_t kFirstNatPort = 10000;
inline constexpr std::uint16_t kLastNatPort = 60000;
inline constexpr std::uint32_t kMaxNatProbes = 50000;
inline constexpr std::chrono::seconds kNatIdleLimit{120};
inline constexpr std::chrono::seconds kNatSweepInterval{30};

// How often the engine sweeps its table, and how long an unattached entry may stay idle.
// BRENLOW_TUN_NAT_SWEEP_MS and BRENLOW_TUN_NAT_IDLE_MS (positive milliseconds) replace the
// defaults, so a test can watch a sweep happen; anything else keeps them.
struct NatTiming {
    std::chrono::milliseconds sweep_interval = kNatSweepInterval;
    std::chrono::milliseconds idle_limit = kNatIdleLimit;
};
NatTiming nat_timing_from_environment();

// Not synchronised itself: every caller holds `mutex()` (NatTableLock) around its calls.
class NatTable {
  public:
    explicit NatTable(std::function<Clock::time_point()> now = Clock::now,
                      std::chrono::milliseconds idle_limit = kNatIdleLimit);

    std::mutex& mutex() { return mu_; }

    // The flow's port, refreshing its entry; a new flow gets a port only when `may_allocate`
    // (its packet is a SYN). 0: no port (unknown flow without SYN, or every port taken after
    // 50000 probes, which logs "NAT port exhausted (50000 attempts)").
    std::uint16_t lookup_or_insert(const FlowKey& key, bool may_allocate);
    // The entry of a NAT port, its last_seen refreshed; empty when there is none.
    NatEntry* find_by_port(std::uint16_t port);
    // The handler's hold on the entry of `port` (refreshing it); empty when there is none.
    std::optional<NatEntry> attach(std::uint16_t port);
    void detach(std::uint16_t port);

    // Removes every unattached entry idle for longer than the idle limit (120 s unless the
    // constructor was given another) from both maps; returns how many.
    std::size_t sweep();

    std::size_t size() const { return by_port_.size(); }
    std::uint16_t next_port() const { return next_port_; }

  private:
    std::mutex mu_;
    std::function<Clock::time_point()> now_;
    std::chrono::milliseconds idle_limit_;
    std::unordered_map<FlowKey, std::uint16_t, FlowKeyHash> by_flow_;
    std::unordered_map<std::uint16_t, NatEntry> by_port_;
    std::uint16_t next_port_ = kFirstNatPort;
};

using NatTableLock = std::lock_guard<std::mutex>;

}  // namespace tessel::engine::tun
