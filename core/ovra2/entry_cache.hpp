#pragma once
// The memory of the entry race, shared by every ovra2 dialer, pool and URL test of the process:
// per node key the candidate that last won and short cool-downs for candidates that failed or
// were slow (and for the whole key after a race where all failed); per address an escalating
// cool-down for addresses that refused connections. All of it lives in memory only, on the
// monotonic clock. Lock order: the winner cache before the refusal map, never the other way.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/io_error.hpp"

namespace tessel::ovra2 {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr std::size_t kMaxEntryCandidates = 10;
inline constexpr std::chrono::seconds kWinnerLifetime{600};
inline constexpr std::chrono::seconds kKeyCooldown{30};
inline constexpr std::chrono::seconds kCandidateCooldown{60};
inline constexpr std::chrono::seconds kRefusalStrikeWindow{120};
inline constexpr std::uint8_t kMaxRefusalStrikes = 8;
inline constexpr std::size_t kMaxWinnerKeys = 32;
inline constexpr std::size_t kMaxRefusalAddresses = 64;
inline constexpr std::chrono::milliseconds kCarrierReadyBand{500};
inline constexpr std::chrono::milliseconds kCarrierSlowBand{1500};
inline constexpr std::chrono::milliseconds kBackupRaceDelay{300};

// The durations that sort a carrier set-up into quick, medium and slow, and how long a cached
// winner runs alone before its backup race. The process-wide state keeps these values; a test
// on a loaded machine widens the one its outcome rests on.
struct EntryRaceTimes {
    std::chrono::milliseconds carrier_ready_band = kCarrierReadyBand;
    std::chrono::milliseconds carrier_slow_band = kCarrierSlowBand;
    std::chrono::milliseconds backup_race_delay = kBackupRaceDelay;
};

// Set once the race an attempt belongs to is decided (or dropped). Its losers are aborted, but
// an abort lands at their next wait: one whose carrier came up meanwhile must not then retain
// itself as the winner over the one that won.
using RaceDecided = std::shared_ptr<std::atomic<bool>>;

struct EntryAttempt {
    std::string candidate;                 // host and port joined by a colon, as configured
    std::optional<std::string> cache_key;  // none for a node with a single candidate
    std::string source;                    // "single", "race", "cache", "cache_backup"
    RaceDecided decided = nullptr;         // none outside a race
};

struct WinnerCacheEntry {
    std::optional<std::string> winner;
    Instant winner_at{};
    std::optional<Instant> cooldown_until;
    std::optional<Instant> touched_at;
    std::map<std::string, Instant> candidate_cooldowns;
};

struct RefusalCooldown {
    Instant until{};
    Instant last_refused{};
    std::uint8_t strikes = 0;
};

// Statistics counters of the race, read by the statistics snapshot.
struct EntryRaceCounters {
    std::atomic<std::uint64_t> cache_hit{0};     // entryRaceCacheHit
    std::atomic<std::uint64_t> cold_race{0};     // entryRaceColdRace
    std::atomic<std::uint64_t> backup_won{0};    // entryRaceBackupWon
    std::atomic<std::uint64_t> carrier_slow{0};  // entryRaceCarrierSlow

    void reset();
};

// The winner cache (EntryWinnerCache), the refusal map (RefusalCooldowns) and the counters.
class EntryRaceState {
  public:
    explicit EntryRaceState(EntryRaceTimes times = {}) : times_(times) {}
    EntryRaceState(const EntryRaceState&) = delete;
    EntryRaceState& operator=(const EntryRaceState&) = delete;

    // "entry race cooling down for <ms>ms" while the key cools down after a failed race. Kind
    // other: it is no time-out, and the pools count time-outs apart.
    std::optional<IoError> race_cooldown_error(const std::string& key, Instant now) const;
    // The key's winner, unless older than 600 s or cooling for the key or by refusal.
    std::optional<std::string> cached_winner(const std::string& key, Instant now) const;
    // The candidates, in order, without those cooling; all of them when every one is cooling.
    std::vector<std::string> available_candidates(const std::string& key,
                                                  const std::vector<std::string>& candidates,
                                                  Instant now) const;
    void record_winner(const std::string& key, const std::string& candidate, Instant now);
    void mark_candidate_bad(const std::string& key, const std::string& candidate, Instant now);
    void record_race_failure(const std::string& key, const std::vector<std::string>& candidates, Instant now);

    bool is_refusal_cooling(const std::string& candidate, Instant now) const;
    // Adds a strike (a new one when the last refusal is more than 120 s ago) and gives the
    // cool-down it set: 5, 10, 20, 40, then 60 s.
    std::chrono::seconds record_refusal(const std::string& candidate, Instant now);

    // The three reports of one carrier open. An attempt without a cache key leaves no trace.
    // Carrier ready gives the retain flag: true when the set-up took under the ready band (500 ms).
    bool note_carrier_ready(const EntryAttempt& attempt, std::string_view kind, Clock::duration carrier_time);
    void note_carrier_failed(const EntryAttempt& attempt, std::string_view kind, const IoError& error);
    void note_ready_failed(const EntryAttempt& attempt, std::string_view kind, const IoError& error);

    // Copies for inspection.
    std::optional<WinnerCacheEntry> entry(const std::string& key) const;
    std::optional<RefusalCooldown> refusal(const std::string& candidate) const;
    std::size_t key_count() const;
    std::size_t refusal_count() const;

    const EntryRaceTimes& times() const { return times_; }

    EntryRaceCounters counters;

  private:
    bool refusal_cooling_locked(const std::string& candidate, Instant now) const;
    bool candidate_cooling_locked(const WinnerCacheEntry& e, const std::string& candidate, Instant now) const;
    void prune_locked(const std::string& key, Instant now);

    const EntryRaceTimes times_;
    mutable std::mutex cache_mu_;
    std::unordered_map<std::string, WinnerCacheEntry> cache_;
    mutable std::mutex refusal_mu_;
    std::unordered_map<std::string, RefusalCooldown> refusals_;
};

// The process-wide race state, created on first use.
EntryRaceState& entry_race_state();

// The server address, then the entry candidates, trimmed, without empty texts and repeats; at
// most 10.
std::vector<std::string> entry_candidate_list(std::string_view server,
                                              const std::vector<std::string>& entries);
// "node:<id>|" and the candidates sorted and joined by "|": independent of their order.
std::string entry_cache_key(std::uint16_t node_id, const std::vector<std::string>& candidates);
// A refused connection: its kind, or a text that says so.
bool is_refusal(const IoError& error);

}  // namespace tessel::ovra2
