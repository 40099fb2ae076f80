#pragma once
// The process's loaded geosite and geoip sets. Lookups take the read lock for the whole walk;
// sets are never edited in place, only replaced as a whole under the write lock.

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "runtime/io_error.hpp"
#include "srs/content.hpp"
#include "srs/ip_range_set.hpp"
#include "srs/trie.hpp"

namespace tessel::srs {

// The sets read from one geosite and one geoip file, not yet stored.
struct LoadedRuleSets {
    std::string geosite_path;
    std::string geoip_path;
    std::optional<DomainSet> geosite;  // absent: no path, or the file held no domains
    std::optional<IpRangeSet> geoip;   // normalised; absent: no path, or no IPv4 range
};

// Reads both files with no lock held. An empty path gives no set. On any failure nothing is
// returned but "failed to load geosite <path>: <text>" or "failed to load geoip <path>: <text>",
// so whatever a store holds stays in force.
Result<LoadedRuleSets> load_rule_sets(std::string geosite_path, std::string geoip_path,
                                      const LoadLimits& limits = {});

class RuleSetStore {
  public:
    // `default_domestic_dns`: the domestic resolver ("host:port") in force until one is set.
    explicit RuleSetStore(std::string default_domestic_dns);

    // False when no set is loaded.
    bool geosite_contains(std::string_view name) const;
    bool geoip_contains(std::uint32_t address) const;

    bool loaded() const;
    bool geosite_loaded() const;
    bool geoip_loaded() const;
    std::string geosite_path() const;
    std::string geoip_path() const;
    std::string domestic_dns() const;

    // Whether the store is loaded and its sets came from exactly these paths.
    bool holds(std::string_view geosite_path, std::string_view geoip_path) const;
    // Under the write lock: when the store still holds these paths, sets the domestic DNS text
    // and returns true; otherwise changes nothing.
    bool keep_sets(std::string_view geosite_path, std::string_view geoip_path, std::string domestic_dns);
    // Replaces both paths, both sets and the domestic DNS text, and marks the store loaded.
    void replace(LoadedRuleSets sets, std::string domestic_dns);

  private:
    bool holds_locked(std::string_view geosite_path, std::string_view geoip_path) const;

    mutable std::shared_mutex mutex_;
    bool loaded_ = false;
    LoadedRuleSets sets_;
    std::string domestic_dns_;
};

}  // namespace tessel::srs
