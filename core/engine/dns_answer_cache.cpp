/*
 * Remembers which IPv4 address a name resolved to and which name an address belongs to, each for a
 * limited time. Two hash maps hold the two directions and are kept one-to-one, so a change to one
 * has to be matched in the other under the same write lock. Names are normalised to a key before
 * they are stored or looked up. Readers take the shared lock and treat expired entries as missing;
 * removal is left to inserts and the explicit remove and clear calls.
 */
#include "engine/dns_answer_cache.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "engine/keyed_hash.hpp"
#include "engine/unicode_text.hpp"

namespace tessel::engine {
namespace {

using Instant = std::chrono::steady_clock::time_point;
using NameRef = std::shared_ptr<const std::string>;

constexpr std::uint32_t kMinLifetimeSecs = 60;
constexpr std::uint32_t kMaxLifetimeSecs = 600;

// Hashes a plain view and a shared string by the same text. Together with the transparent equality
// below, this lets a lookup by view find a stored entry without allocating a shared string; the
// two overloads must agree.
struct NameHash {
    using is_transparent = void;
    KeyedHash key;
    std::size_t operator()(std::string_view s) const { return key.hash(s); }
    std::size_t operator()(const NameRef& s) const { return key.hash(*s); }
};
struct NameEq {
    using is_transparent = void;
    static std::string_view view(std::string_view s) { return s; }
    static std::string_view view(const NameRef& s) { return *s; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return view(a) == view(b);
    }
};
struct AddressHash {
    KeyedHash key;
    // Writes the address out from the highest byte down, so the hashed bytes do not depend on the
    // machine's byte order.
    std::size_t operator()(std::uint32_t a) const {
        const std::uint8_t b[4] = {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                                   static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)};
        return key.hash(std::span<const std::uint8_t>(b));
    }
};

struct ByNameEntry {
    std::uint32_t address;
    Instant expiry;
};
struct ByAddressEntry {
    NameRef name;
    Instant expiry;
};

// Refuses all ones, zero, a first octet from 224 to 239 (multicast), and addresses whose first two
// octets are 198 and 18. For the last, the upper 16 bits equal 198 * 256 + 18 = 50706, whatever
// the lower half holds.
bool never_stored(std::uint32_t a) {
    const unsigned first = a >> 24;
    return a == 0xFFFFFFFFu || (first >= 224 && first <= 239) || a == 0 || (a >> 16) == ((198u << 8) | 18u);
}

}  // namespace

struct DnsAnswerCache::State {
    Clock clock;
    mutable std::shared_mutex mutex;
    std::unordered_map<NameRef, ByNameEntry, NameHash, NameEq> by_name;
    std::unordered_map<std::uint32_t, ByAddressEntry, AddressHash> by_address;

    Instant now() const { return clock ? clock() : std::chrono::steady_clock::now(); }

    // Write lock held.
    void remove_address(std::uint32_t address) {
        auto it = by_address.find(address);
        if (it == by_address.end()) return;
        // Moved out first, because erasing the entry would otherwise drop a reference to the
        // string still needed for the second lookup.
        auto name = std::move(it->second.name);
        by_address.erase(it);
        auto n = by_name.find(*name);
        // Erased only if the name still points at this address, so a newer pairing of the name
        // survives.
        if (n != by_name.end() && n->second.address == address) by_name.erase(n);
    }

    // Write lock held. Expired entries go first; if that frees nothing, the one that would
    // expire soonest.
    void purge_if_full(Instant now) {
        if (by_address.size() < kCapacity) return;
        // Collected first and removed afterwards, since erasing inside the loop would invalidate
        // the iterator it stands on.
        std::vector<std::uint32_t> expired;
        for (const auto& [addr, entry] : by_address)
            if (entry.expiry <= now) expired.push_back(addr);
        for (auto addr : expired)
            remove_address(addr);
        if (by_address.size() < kCapacity) return;
        auto earliest =
            std::min_element(by_address.begin(), by_address.end(),
                             [](const auto& a, const auto& b) { return a.second.expiry < b.second.expiry; });
        remove_address(earliest->first);
    }
};

DnsAnswerCache::DnsAnswerCache(Clock clock) : state_(std::make_unique<State>()) {
    state_->clock = std::move(clock);
}
DnsAnswerCache::~DnsAnswerCache() = default;

// Counts expired entries too, until something removes them.
std::size_t DnsAnswerCache::address_count() const {
    std::shared_lock lock(state_->mutex);
    return state_->by_address.size();
}
std::size_t DnsAnswerCache::name_count() const {
    std::shared_lock lock(state_->mutex);
    return state_->by_name.size();
}

// Created on the first call, with initialisation that is safe across threads, and without a clock
// of its own, so expiries follow the steady clock.
DnsAnswerCache& dns_answer_cache() {
    static DnsAnswerCache cache;
    return cache;
}

// " Example.COM. " becomes "example.com", so spellings that differ in case or trailing dots share
// one entry. A name of only spaces or dots gives no key, and callers then store or find nothing.
std::optional<std::string> dns_cache_key(std::string_view name) {
    name = trim_unicode_space(name);
    while (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    if (name.empty()) return std::nullopt;
    return ascii_lower(name);
}

void dns_cache_insert(DnsAnswerCache& cache, std::string_view name, Ipv4 address, bool ttl_known,
                      std::uint32_t ttl) {
    const std::uint32_t addr = address.to_uint();
    if (never_stored(addr)) return;
    auto key = dns_cache_key(name);
    if (!key) return;
    // A known TTL of 5 is raised to 60 seconds, 300 is kept, and 86400 is cut to 600; an unknown
    // one gets 600.
    const std::uint32_t lifetime =
        ttl_known ? std::clamp(ttl, kMinLifetimeSecs, kMaxLifetimeSecs) : kMaxLifetimeSecs;

    auto& s = *cache.state_;
    std::unique_lock lock(s.mutex);
    const Instant now = s.now();
    // Comes before the lookups below, because it may erase the very entries they would find.
    s.purge_if_full(now);
    const Instant expiry = now + std::chrono::seconds(lifetime);

    // Keep the pairing one-to-one: whatever this address or this name was paired with before
    // loses its back reference.
    if (auto a = s.by_address.find(addr); a != s.by_address.end() && *a->second.name != *key) {
        auto n = s.by_name.find(*a->second.name);
        if (n != s.by_name.end() && n->second.address == addr) s.by_name.erase(n);
    }
    NameRef shared;
    if (auto n = s.by_name.find(*key); n != s.by_name.end()) {
        if (n->second.address != addr) {
            auto a = s.by_address.find(n->second.address);
            if (a != s.by_address.end() && *a->second.name == *key) s.by_address.erase(a);
        }
        n->second = {addr, expiry};
        // Reuses the stored string, so both maps go on sharing one copy of the name.
        shared = n->first;
    } else {
        shared = std::make_shared<const std::string>(std::move(*key));
        s.by_name.emplace(shared, ByNameEntry{addr, expiry});
    }
    s.by_address.insert_or_assign(addr, ByAddressEntry{std::move(shared), expiry});
}

std::optional<Ipv4> dns_cache_get(const DnsAnswerCache& cache, std::string_view name) {
    auto key = dns_cache_key(name);
    if (!key) return std::nullopt;
    const auto& s = *cache.state_;
    std::shared_lock lock(s.mutex);
    auto it = s.by_name.find(std::string_view(*key));
    // An entry expires at the exact moment of its expiry, as in the purge. It is left in place,
    // because a shared lock does not allow erasing.
    if (it == s.by_name.end() || it->second.expiry <= s.now()) return std::nullopt;
    return Ipv4(it->second.address);
}

std::optional<std::string> dns_cache_reverse_lookup(const DnsAnswerCache& cache, Ipv4 address) {
    const auto& s = *cache.state_;
    std::shared_lock lock(s.mutex);
    auto it = s.by_address.find(address.to_uint());
    if (it == s.by_address.end() || it->second.expiry <= s.now()) return std::nullopt;
    // Copies the name while the lock is held, so the result stays valid after the entry is gone.
    return *it->second.name;
}

std::size_t dns_cache_clear(DnsAnswerCache& cache) {
    auto& s = *cache.state_;
    std::unique_lock lock(s.mutex);
    // Counted before clearing; as the maps are one-to-one, this is the number of pairs removed.
    const std::size_t removed = s.by_address.size();
    s.by_address.clear();
    s.by_name.clear();
    return removed;
}

void dns_cache_remove_address(DnsAnswerCache& cache, Ipv4 address) {
    auto& s = *cache.state_;
    std::unique_lock lock(s.mutex);
    s.remove_address(address.to_uint());
}

}  // namespace tessel::engine
