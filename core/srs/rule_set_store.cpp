/*
 * Loads a geosite and a geoip file and keeps the results for concurrent lookups. Loading works on
 * a separate LoadedRuleSets and does not touch the store; replace then puts a finished one in
 * force in a single step. When the paths are unchanged, keep_sets can update the DNS text alone.
 * Queries share the mutex, while replace and keep_sets take it exclusively.
 */
#include "srs/rule_set_store.hpp"

#include <mutex>

#include "runtime/log.hpp"
#include "srs/domainset.hpp"
#include "srs/rule_set.hpp"

namespace tessel::srs {

namespace {

constexpr const char* kLogTarget = "tessel::srs";

}  // namespace

Result<LoadedRuleSets> load_rule_sets(std::string geosite_path, std::string geoip_path,
                                      const LoadLimits& limits) {
    LoadedRuleSets sets;
    if (geosite_path.empty()) {
        TLOG_INFO(kLogTarget, "[MRS] no geosite path - rule mode degraded to proxy-all (no domain hints)");
    } else {
        auto content = load_rule_set(geosite_path, limits);
        // A failure here returns before the geoip file is opened.
        if (!content)
            return fail(content.error().kind,
                        fmt::format("failed to load geosite {}: {}", geosite_path, content.error().text));
        // Only domains count for geosite; ranges in the same file are ignored, just as domains are
        // in the geoip file below.
        if (!content->domains) {
            TLOG_WARN(kLogTarget, "[MRS] No domain rules in {}", geosite_path);
        } else {
            sets.geosite = std::move(content->domains);
            TLOG_INFO(kLogTarget, "[MRS] Loaded geosite domain matcher from {}", geosite_path);
        }
    }
    if (geoip_path.empty()) {
        TLOG_INFO(kLogTarget, "[MRS] no geoip path - rule mode degraded to proxy-all (sniffer disabled)");
    } else {
        auto content = load_rule_set(geoip_path, limits);
        if (!content)
            return fail(content.error().kind,
                        fmt::format("failed to load geoip {}: {}", geoip_path, content.error().text));
        // An MRS list with no IPv4-mapped entry also ends here. The test precedes normalisation,
        // which drops reversed ranges, so a set can be present yet empty; range_lookup then
        // answers false.
        if (content->ranges.empty()) {
            TLOG_WARN(kLogTarget, "[MRS] No IPv4 range rules in {}", geoip_path);
        } else {
            sets.geoip = normalize_ip_ranges(std::move(content->ranges));
            TLOG_INFO(kLogTarget, "[MRS] Loaded geoip range matcher: {} ranges from {}",
                      sets.geoip->ranges.size(), geoip_path);
        }
    }
    // Moved last, because the messages above still use both paths.
    sets.geosite_path = std::move(geosite_path);
    sets.geoip_path = std::move(geoip_path);
    return sets;
}

RuleSetStore::RuleSetStore(std::string default_domestic_dns)
    : domestic_dns_(std::move(default_domestic_dns)) {}

// The lock must cover the whole lookup: replace frees the old trie once it has released the write
// lock, and a walk outside the lock could read freed memory.
bool RuleSetStore::geosite_contains(std::string_view name) const {
    std::shared_lock lock(mutex_);
    return sets_.geosite && domain_lookup(*sets_.geosite, name);
}

bool RuleSetStore::geoip_contains(std::uint32_t address) const {
    std::shared_lock lock(mutex_);
    return sets_.geoip && range_lookup(*sets_.geoip, address);
}

// Turns true with the first replace and stays so, even when both sets are absent.
bool RuleSetStore::loaded() const {
    std::shared_lock lock(mutex_);
    return loaded_;
}

bool RuleSetStore::geosite_loaded() const {
    std::shared_lock lock(mutex_);
    return sets_.geosite.has_value();
}

bool RuleSetStore::geoip_loaded() const {
    std::shared_lock lock(mutex_);
    return sets_.geoip.has_value();
}

// Returns a copy, since a reference would be read after the lock is gone.
std::string RuleSetStore::geosite_path() const {
    std::shared_lock lock(mutex_);
    return sets_.geosite_path;
}

std::string RuleSetStore::geoip_path() const {
    std::shared_lock lock(mutex_);
    return sets_.geoip_path;
}

std::string RuleSetStore::domestic_dns() const {
    std::shared_lock lock(mutex_);
    return domestic_dns_;
}

// The caller must hold mutex_, shared or exclusive; locking again here could deadlock, as the
// mutex is not recursive. Paths are compared as text, so two spellings of one file differ.
bool RuleSetStore::holds_locked(std::string_view geosite_path, std::string_view geoip_path) const {
    return loaded_ && sets_.geosite_path == geosite_path && sets_.geoip_path == geoip_path;
}

// The answer can be outdated as soon as the lock is released, which is why keep_sets repeats the
// test itself.
bool RuleSetStore::holds(std::string_view geosite_path, std::string_view geoip_path) const {
    std::shared_lock lock(mutex_);
    return holds_locked(geosite_path, geoip_path);
}

bool RuleSetStore::keep_sets(std::string_view geosite_path, std::string_view geoip_path,
                             std::string domestic_dns) {
    // Test and change share one exclusive lock, so no replace can come between them and pair this
    // DNS text with other sets.
    std::unique_lock lock(mutex_);
    if (!holds_locked(geosite_path, geoip_path)) return false;
    domestic_dns_ = std::move(domestic_dns);
    return true;
}

void RuleSetStore::replace(LoadedRuleSets sets, std::string domestic_dns) {
    {
        std::unique_lock lock(mutex_);
        std::swap(sets_, sets);
        domestic_dns_ = std::move(domestic_dns);
        loaded_ = true;
    }
    // `sets` now holds the previous sets, freed here outside the lock.
}

}  // namespace tessel::srs
