#pragma once
// The resolver's memory of names, each table behind its own reader-writer lock and hashed with
// a key drawn at random per table: names that failed (5 s), recent server-name answers (30 s),
// and the per-name locks of resolutions in progress. Keys are name keys (normalize_domain).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dns_channel.hpp"
#include "engine/ipv4.hpp"
#include "engine/name_lock.hpp"

namespace tessel::engine {

using Instant = std::chrono::steady_clock::time_point;

class NegativeCache {
  public:
    static constexpr std::size_t kCapacity = 512;
    static constexpr std::chrono::seconds kLifetime{5};

    NegativeCache();
    ~NegativeCache();

    // How the name failed, while its entry lives; a stale entry stays until a purge.
    std::optional<ResolveFailure> find(std::string_view key, Instant now) const;
    // At capacity, expired entries go first; if none had, the one that expires first.
    void insert(std::string_view key, ResolveFailure failure, Instant now);
    void clear(std::string_view key);
    std::size_t size() const;

  private:
    struct Map;
    mutable std::shared_mutex mutex_;
    std::unique_ptr<Map> map_;
};

struct ResolvedEntry {
    // 1 to 10 distinct addresses in answer order.
    std::vector<Ipv4> addresses;
    Instant expires;
    // Stored by the domestic control-address collection rather than the server-name task.
    bool domestic_control = false;
};

class ResolvedNameCache {
  public:
    static constexpr std::size_t kCapacity = 256;
    static constexpr std::chrono::seconds kLifetime{30};

    ResolvedNameCache();
    ~ResolvedNameCache();

    std::optional<ResolvedEntry> get(std::string_view key, Instant now) const;
    // Repeats dropped, cut to 10; nothing stored when no address is left. The entry lives
    // kLifetime whatever the DNS TTL said.
    void put(std::string_view key, const std::vector<Ipv4>& addresses, bool domestic_control, Instant now);
    std::size_t size() const;

  private:
    struct Map;
    mutable std::shared_mutex mutex_;
    std::unique_ptr<Map> map_;
};

class InflightResolutions {
  public:
    // Reaching it empties the map; locks still held stay valid through their holders.
    static constexpr std::size_t kCapacity = 512;

    InflightResolutions();
    ~InflightResolutions();

    // The name's lock, created unlocked when absent.
    std::shared_ptr<NameLock> get(std::string_view key);
    std::size_t size() const;

  private:
    struct Map;
    mutable std::shared_mutex mutex_;
    std::unique_ptr<Map> map_;
};

}  // namespace tessel::engine
