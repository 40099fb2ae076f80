/*
 * Keeps a bounded map from an IPv4 address and port to a count of recent sniff failures and the
 * time of the last counted one. Recording raises the count, clearing erases the entry, and the
 * skip query reads it, dropping it once expired. Each call holds the one mutex for its whole work,
 * so a lookup and the change that follows it cannot interleave with another thread's. Entries
 * nobody asks about again leave through the purge that recording runs now and then.
 */
#include "engine/sniff_failure_cache.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "engine/keyed_hash.hpp"

namespace tessel::engine {
namespace {

using Instant = std::chrono::steady_clock::time_point;

// The whole map is purged of expired entries on the first failure and every 64th after it.
constexpr std::uint64_t kPurgeEvery = 64;

struct Entry {
    std::uint8_t count;
    Instant last;
};

struct EndpointHash {
    KeyedHash key;
    std::size_t operator()(std::uint64_t k) const {
        // make_key fills only the low 48 bits, so six bytes, most significant first, cover the
        // whole key; port 443 ends it with 0x01, 0xBB.
        std::uint8_t b[6];
        for (int i = 0; i < 6; ++i)
            b[i] = static_cast<std::uint8_t>(k >> (8 * (5 - i)));
        return key.hash(std::span<const std::uint8_t>(b));
    }
};

std::uint64_t make_key(Ipv4 address, std::uint16_t port) {
    return (std::uint64_t{address.to_uint()} << 16) | port;
}

// A clock that reads earlier than the entry's time keeps it live.
bool expired(const Entry& e, Instant now) {
    // The cast drops fractions: at 120.9 s the age counts as 120 and the entry lives, at 121 s it
    // has expired.
    return now >= e.last &&
           std::chrono::duration_cast<std::chrono::seconds>(now - e.last) >= SniffFailureCache::kLifetime;
}

}  // namespace

struct SniffFailureCache::State {
    Clock clock;
    mutable std::mutex mutex;
    std::unordered_map<std::uint64_t, Entry, EndpointHash> entries;
    std::uint64_t record_calls = 0;

    // Called with the mutex held, so an injected clock must not call back into the same cache.
    Instant now() const { return clock ? clock() : std::chrono::steady_clock::now(); }

    void purge_expired(Instant now) {
        std::erase_if(entries, [now](const auto& kv) { return expired(kv.second, now); });
    }
};

SniffFailureCache::SniffFailureCache(Clock clock) : state_(std::make_unique<State>()) {
    state_->clock = std::move(clock);
}
SniffFailureCache::~SniffFailureCache() = default;

std::size_t SniffFailureCache::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries.size();
}

SniffFailureCache& sniff_failure_cache() {
    static SniffFailureCache cache;
    return cache;
}

bool sniff_skip_cached(SniffFailureCache& cache, Ipv4 address, std::uint16_t port) {
    auto& s = *cache.state_;
    std::lock_guard lock(s.mutex);
    auto it = s.entries.find(make_key(address, port));
    if (it == s.entries.end()) return false;
    if (expired(it->second, s.now())) {
        s.entries.erase(it);
        return false;
    }
    return it->second.count >= SniffFailureCache::kSkipAfter;
}

void record_sniff_failure(SniffFailureCache& cache, Ipv4 address, std::uint16_t port) {
    auto& s = *cache.state_;
    std::lock_guard lock(s.mutex);
    const Instant now = s.now();
    if (s.record_calls++ % kPurgeEvery == 0) s.purge_expired(now);

    const auto key = make_key(address, port);
    auto it = s.entries.find(key);
    if (it == s.entries.end()) {
        // Only a new destination needs room. Expired entries go first, and the linear search for
        // the oldest runs just when none had expired.
        if (s.entries.size() >= SniffFailureCache::kMaxEntries) {
            s.purge_expired(now);
            if (s.entries.size() >= SniffFailureCache::kMaxEntries) {
                auto oldest = std::min_element(
                    s.entries.begin(), s.entries.end(),
                    [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
                s.entries.erase(oldest);
            }
        }
        // Starts at zero because the shared step below raises it to one.
        it = s.entries.emplace(key, Entry{0, now}).first;
    }
    Entry& e = it->second;
    // Failures at 0, 100 and 200 s count to three; at 0, 100 and 230 s the last gap of 130 s
    // restarts the count at one.
    if (expired(e, now)) {
        e = {1, now};
    } else if (e.count < SniffFailureCache::kSkipAfter) {
        e = {static_cast<std::uint8_t>(e.count + 1), now};
    }
    // A live entry at the skip count keeps its time, so the skip ends two minutes after the
    // third failure however many follow.
}

void clear_sniff_failure(SniffFailureCache& cache, Ipv4 address, std::uint16_t port) {
    auto& s = *cache.state_;
    std::lock_guard lock(s.mutex);
    s.entries.erase(make_key(address, port));
}

}  // namespace tessel::engine
