/*
 * Holds three bounded in-memory tables keyed by name: recent failures, resolved addresses, and the
 * locks that concurrent resolutions of one name share. Each has its own mutex, taken shared for
 * lookups and exclusively for changes. The caller passes in the current time; lookups treat
 * expired entries as absent but leave them in place, and they go when replaced, cleared or purged
 * at capacity. Keys are compared exactly, so callers must spell a name the same way each time.
 */
#include "engine/dns_name_tables.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "engine/dns_codec.hpp"
#include "engine/keyed_hash.hpp"

namespace tessel::engine {
namespace {

// The transparent comparison lets lookups take a string_view without building a string.
template <class V>
using KeyedMap = std::unordered_map<std::string, V, KeyedTextHash, std::equal_to<>>;

// At capacity: every entry whose expiry is not later than now goes; if that leaves the map
// still full, the one with the earliest expiry goes.
template <class V, class ExpiryOf>
void purge_if_full(KeyedMap<V>& map, std::size_t capacity, Instant now, ExpiryOf expiry_of) {
    // Callers hold the exclusive lock and insert right afterwards; below capacity, expired entries
    // simply stay.
    if (map.size() < capacity) return;
    std::erase_if(map, [&](const auto& kv) { return expiry_of(kv.second) <= now; });
    if (map.size() < capacity) return;
    // A linear scan, reached only when the map is full of live entries. Capacity must be above
    // zero, or there might be no entry to erase.
    auto earliest = std::min_element(map.begin(), map.end(), [&](const auto& a, const auto& b) {
        return expiry_of(a.second) < expiry_of(b.second);
    });
    map.erase(earliest);
}

struct NegativeEntry {
    Instant expires;
    ResolveFailure failure;
};

}  // namespace

struct NegativeCache::Map {
    KeyedMap<NegativeEntry> entries;
};
struct ResolvedNameCache::Map {
    KeyedMap<ResolvedEntry> entries;
};
struct InflightResolutions::Map {
    KeyedMap<std::shared_ptr<NameLock>> entries;
};

NegativeCache::NegativeCache() : map_(std::make_unique<Map>()) {}
// Defaulted here because unique_ptr needs the complete Map type to delete it.
NegativeCache::~NegativeCache() = default;

std::optional<ResolveFailure> NegativeCache::find(std::string_view key, Instant now) const {
    std::shared_lock lock(mutex_);
    const auto it = map_->entries.find(key);
    // An entry is already gone at the exact moment of its expiry.
    if (it == map_->entries.end() || it->second.expires <= now) return std::nullopt;
    return it->second.failure;
}

void NegativeCache::insert(std::string_view key, ResolveFailure failure, Instant now) {
    std::unique_lock lock(mutex_);
    purge_if_full(map_->entries, kCapacity, now, [](const NegativeEntry& e) { return e.expires; });
    // A repeated failure replaces the old one and restarts its lifetime.
    map_->entries.insert_or_assign(std::string(key), NegativeEntry{now + kLifetime, failure});
}

void NegativeCache::clear(std::string_view key) {
    {
        // Names without an entry need only the shared lock. The key is looked up again below,
        // since another thread may change the map between the two locks.
        std::shared_lock lock(mutex_);
        if (!map_->entries.contains(key)) return;
    }
    std::unique_lock lock(mutex_);
    if (auto it = map_->entries.find(key); it != map_->entries.end()) map_->entries.erase(it);
}

std::size_t NegativeCache::size() const {
    // Counts expired entries that have not been purged yet.
    std::shared_lock lock(mutex_);
    return map_->entries.size();
}

ResolvedNameCache::ResolvedNameCache() : map_(std::make_unique<Map>()) {}
ResolvedNameCache::~ResolvedNameCache() = default;

std::optional<ResolvedEntry> ResolvedNameCache::get(std::string_view key, Instant now) const {
    std::shared_lock lock(mutex_);
    const auto it = map_->entries.find(key);
    if (it == map_->entries.end() || now >= it->second.expires) return std::nullopt;
    return it->second;
}

void ResolvedNameCache::put(std::string_view key, const std::vector<Ipv4>& addresses, bool domestic_control,
                            Instant now) {
    // Built before locking to keep the exclusive section short. Order is kept and repeats are
    // dropped: A, B, A becomes A, B.
    std::vector<Ipv4> kept;
    for (const auto& a : addresses) {
        if (kept.size() == kDnsMaxAddresses) break;
        if (std::find(kept.begin(), kept.end(), a) == kept.end()) kept.push_back(a);
    }
    // An empty list stores nothing and leaves an earlier entry untouched.
    if (kept.empty()) return;
    std::unique_lock lock(mutex_);
    purge_if_full(map_->entries, kCapacity, now, [](const ResolvedEntry& e) { return e.expires; });
    map_->entries.insert_or_assign(std::string(key),
                                   ResolvedEntry{std::move(kept), now + kLifetime, domestic_control});
}

std::size_t ResolvedNameCache::size() const {
    std::shared_lock lock(mutex_);
    return map_->entries.size();
}

InflightResolutions::InflightResolutions() : map_(std::make_unique<Map>()) {}
InflightResolutions::~InflightResolutions() = default;

std::shared_ptr<NameLock> InflightResolutions::get(std::string_view key) {
    {
        std::shared_lock lock(mutex_);
        if (auto it = map_->entries.find(key); it != map_->entries.end()) return it->second;
    }
    std::unique_lock lock(mutex_);
    // Callers that hold a NameLock keep it alive through their shared_ptr, but a later call for
    // the same name gets a new lock and does not wait for them.
    if (map_->entries.size() >= kCapacity) map_->entries.clear();
    // Another thread may have added the name between the two locks; its lock is then returned, so
    // both callers share one.
    auto [it, inserted] = map_->entries.try_emplace(std::string(key), nullptr);
    if (inserted) it->second = std::make_shared<NameLock>();
    return it->second;
}

std::size_t InflightResolutions::size() const {
    std::shared_lock lock(mutex_);
    return map_->entries.size();
}

}  // namespace tessel::engine
