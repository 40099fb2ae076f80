#pragma once
// Process-wide statistics of the local proxies and their relays, read by the statistics snapshot.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace tessel {

struct ProxyCounters {
    std::atomic<std::uint64_t> conns{0};              // conns: live relays
    std::atomic<std::uint64_t> tx{0};                 // tx: bytes read from clients
    std::atomic<std::uint64_t> rx{0};                 // rx: bytes read from remotes
    std::atomic<std::uint64_t> route_direct{0};       // routeDirect
    std::atomic<std::uint64_t> route_proxy{0};        // routeProxy
    std::atomic<std::uint64_t> tcp_fwd{0};            // tcpFwd
    std::atomic<std::uint64_t> sniff_skip_domain{0};  // sniffSkipDomain
    std::atomic<std::uint64_t> sniff_skip_geoip{0};   // sniffSkipGeoip
    std::atomic<std::uint64_t> sniff_skip_port{0};    // sniffSkipPort
    std::atomic<std::uint64_t> dial_err{0};           // dialErr
    std::atomic<std::uint64_t> pool_closed{0};        // poolClosed

    // The gauge saturates at 0: a session start may reset it while older relays still run.
    void relay_started() { conns.fetch_add(1, std::memory_order_relaxed); }
    void relay_ended();

    void record_dial_error(std::string_view text);   // dialErr, lastErr
    void record_pool_closed(std::string_view text);  // poolClosed, lastPoolClosed
    std::string last_err() const;
    std::string last_pool_closed() const;

    // Everything back to 0 and the texts emptied.
    void reset();

  private:
    mutable std::mutex text_mu_;
    std::string last_err_;
    std::string last_pool_closed_;
};

ProxyCounters& proxy_counters();

}  // namespace tessel
