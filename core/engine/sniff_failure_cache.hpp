#pragma once
// Destinations whose connections keep giving the sniffer nothing: after three failures in a row,
// each within two minutes of the last, sniffing that address and port is skipped for two minutes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/ipv4.hpp"

namespace tessel::engine {

class SniffFailureCache {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // An entry lives while fewer than this many whole seconds have passed since its last
    // counted failure.
    static constexpr std::chrono::seconds kLifetime{121};
    static constexpr std::uint8_t kSkipAfter = 3;
    // Destinations are chosen by whoever connects; the map must not grow with them.
    static constexpr std::size_t kMaxEntries = 4096;

    // `clock` defaults to the steady clock; tests pass their own.
    explicit SniffFailureCache(Clock clock = {});
    ~SniffFailureCache();
    SniffFailureCache(const SniffFailureCache&) = delete;
    SniffFailureCache& operator=(const SniffFailureCache&) = delete;

    std::size_t size() const;

  private:
    struct State;
    std::unique_ptr<State> state_;

    friend bool sniff_skip_cached(SniffFailureCache&, Ipv4, std::uint16_t);
    friend void record_sniff_failure(SniffFailureCache&, Ipv4, std::uint16_t);
    friend void clear_sniff_failure(SniffFailureCache&, Ipv4, std::uint16_t);
};

// The process's cache, created empty on first use.
SniffFailureCache& sniff_failure_cache();

// True while the destination's entry lives with three counted failures.
bool sniff_skip_cached(SniffFailureCache& cache, Ipv4 address, std::uint16_t port);
void record_sniff_failure(SniffFailureCache& cache, Ipv4 address, std::uint16_t port);
void clear_sniff_failure(SniffFailureCache& cache, Ipv4 address, std::uint16_t port);

}  // namespace tessel::engine
