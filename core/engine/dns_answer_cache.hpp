#pragma once
// Real addresses handed out for names in TUN mode, both ways: name to address so that a repeated
// query needs no upstream, address to name so that a connection to the address is routed by the
// name. A name maps to one address and an address to one name.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/dns_codec.hpp"

namespace tessel::engine {

class DnsAnswerCache {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Entries by address; the name map never holds more.
    static constexpr std::size_t kCapacity = 4096;

    // `clock` defaults to the steady clock; tests pass their own.
    explicit DnsAnswerCache(Clock clock = {});
    ~DnsAnswerCache();
    DnsAnswerCache(const DnsAnswerCache&) = delete;
    DnsAnswerCache& operator=(const DnsAnswerCache&) = delete;

    // Current entry counts, expired ones included.
    std::size_t address_count() const;
    std::size_t name_count() const;

  private:
    struct State;
    std::unique_ptr<State> state_;

    friend void dns_cache_insert(DnsAnswerCache&, std::string_view, Ipv4, bool, std::uint32_t);
    friend std::optional<Ipv4> dns_cache_get(const DnsAnswerCache&, std::string_view);
    friend std::optional<std::string> dns_cache_reverse_lookup(const DnsAnswerCache&, Ipv4);
    friend std::size_t dns_cache_clear(DnsAnswerCache&);
    friend void dns_cache_remove_address(DnsAnswerCache&, Ipv4);
};

// The process's cache, created empty on first use.
DnsAnswerCache& dns_answer_cache();

// Unicode white space trimmed, trailing dots removed, ASCII letters lower-cased; none when
// nothing is left.
std::optional<std::string> dns_cache_key(std::string_view name);

// Stores the pair for max(60, min(ttl, 600)) seconds, or 600 when the TTL is unknown. Broadcast,
// multicast, the unspecified address and fake addresses (198.18.0.0/16) are never stored.
void dns_cache_insert(DnsAnswerCache& cache, std::string_view name, Ipv4 address, bool ttl_known,
                      std::uint32_t ttl);
std::optional<Ipv4> dns_cache_get(const DnsAnswerCache& cache, std::string_view name);
// The name key the address was handed out for, while its entry lives.
std::optional<std::string> dns_cache_reverse_lookup(const DnsAnswerCache& cache, Ipv4 address);
// Empties both maps; returns how many address entries there were.
std::size_t dns_cache_clear(DnsAnswerCache& cache);
void dns_cache_remove_address(DnsAnswerCache& cache, Ipv4 address);

}  // namespace tessel::engine
