/*
 * Remembers which server address last won a connection race and holds back addresses that recently
 * failed. Winners and cool-downs live in cache_ under a key made from the node id and its
 * candidates, guarded by cache_mu_; refusals live in refusals_ by address alone, guarded by
 * refusal_mu_, and so affect every key. The query methods filter by both maps, while the record,
 * mark and note methods feed outcomes back into them. Where both locks are held, cache_mu_ is
 * taken first.
 */
#include "ovra2/entry_cache.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ovra2/internal.hpp"
#include "ovra2/white_space.hpp"
#include "runtime/log.hpp"

namespace tessel::ovra2 {

namespace {

// Doubles from 5 seconds: strikes 1 to 4 give 5, 10, 20 and 40, and from 5 on the 80 is cut to 60.
// A count of 0 would make the shift negative; record_refusal raises the count before calling this.
std::chrono::seconds refusal_cooldown_for(std::uint8_t strikes) {
    const int shift = std::min(static_cast<int>(strikes) - 1, 4);
    return std::min(std::chrono::seconds(5 << shift), std::chrono::seconds(60));
}

}  // namespace

// The counters are cleared one by one, so a concurrent reader can see some already zero and others
// not.
void EntryRaceCounters::reset() {
    cache_hit = 0;
    cold_race = 0;
    backup_won = 0;
    carrier_slow = 0;
}

EntryRaceState& entry_race_state() {
    // Allocated once and never deleted, so threads still running while the process shuts down can
    // go on using it. The language makes the first initialisation thread-safe.
    static EntryRaceState* state = new EntryRaceState();
    return *state;
}

std::vector<std::string> entry_candidate_list(std::string_view server,
                                              const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    auto add = [&out](std::string_view text) {
        const auto t = trim_white_space(text);
        // Blanks and duplicates take no place under the limit, since only accepted entries are
        // counted. Server "a" with entries " a ", "" and "b" gives "a", "b".
        if (t.empty() || out.size() >= kMaxEntryCandidates) return;
        if (std::find(out.begin(), out.end(), t) != out.end()) return;
        out.emplace_back(t);
    };
    // Added first, so a non-blank server name leads the list and cannot be crowded out by the
    // entries.
    add(server);
    for (const auto& e : entries)
        add(e);
    return out;
}

std::string entry_cache_key(std::uint16_t node_id, const std::vector<std::string>& candidates) {
    // Sorting a copy makes the key independent of candidate order: node 7 with "b", "a" or with
    // "a", "b" gives "node:7|a|b" both times.
    auto sorted = candidates;
    std::sort(sorted.begin(), sorted.end());
    return fmt::format("node:{}|{}", node_id, fmt::join(sorted, "|"));
}

bool is_refusal(const IoError& error) {
    if (error.kind == ErrorKind::ConnectionRefused) return true;
    // An error of another kind may still carry the system's refusal message, so the text is
    // searched too, in lower case. The numbers are the connection-refused codes of macOS, Linux
    // and Windows.
    const auto text = ascii_lower(error.text);
    for (const char* needle :
         {"connection refused", "actively refused", "os error 61", "os error 111", "os error 10061"})
        if (text.find(needle) != std::string::npos) return true;
    return false;
}

std::optional<IoError> EntryRaceState::race_cooldown_error(const std::string& key, Instant now) const {
    std::lock_guard lock(cache_mu_);
    auto it = cache_.find(key);
    // This cool-down covers the whole key, separately from those of single candidates, and is over
    // at the exact deadline.
    if (it == cache_.end() || !it->second.cooldown_until || now >= *it->second.cooldown_until)
        return std::nullopt;
    return IoError{ErrorKind::Other, fmt::format("entry race cooling down for {}ms",
                                                 whole_ms(*it->second.cooldown_until - now))};
}

// The caller must hold refusal_mu_.
bool EntryRaceState::refusal_cooling_locked(const std::string& candidate, Instant now) const {
    auto it = refusals_.find(candidate);
    return it != refusals_.end() && now < it->second.until;
}

// The caller must hold cache_mu_, which also keeps e valid. This takes refusal_mu_ on top, so code
// that holds refusal_mu_ must never wait for cache_mu_, or two threads could deadlock.
bool EntryRaceState::candidate_cooling_locked(const WinnerCacheEntry& e, const std::string& candidate,
                                              Instant now) const {
    auto it = e.candidate_cooldowns.find(candidate);
    if (it != e.candidate_cooldowns.end() && now < it->second) return true;
    std::lock_guard lock(refusal_mu_);
    return refusal_cooling_locked(candidate, now);
}

std::optional<std::string> EntryRaceState::cached_winner(const std::string& key, Instant now) const {
    std::lock_guard lock(cache_mu_);
    auto it = cache_.find(key);
    if (it == cache_.end() || !it->second.winner) return std::nullopt;
    const auto& e = it->second;
    // Another thread may have recorded the winner after the caller read its clock; such a negative
    // age counts as zero.
    const auto age = now > e.winner_at ? now - e.winner_at : Clock::duration::zero();
    if (age > kWinnerLifetime) return std::nullopt;
    // Recording a failure under this key already drops the winner, so what is caught here is a
    // refusal, which may have been recorded through another key. The winner is only hidden and can
    // return when the cool-down ends within its lifetime.
    if (candidate_cooling_locked(e, *e.winner, now)) return std::nullopt;
    return e.winner;
}

std::vector<std::string> EntryRaceState::available_candidates(const std::string& key,
                                                              const std::vector<std::string>& candidates,
                                                              Instant now) const {
    std::lock_guard lock(cache_mu_);
    static const WinnerCacheEntry empty;
    auto it = cache_.find(key);
    // An unknown key acts as an entry without cool-downs, so a query adds nothing to cache_;
    // refusals still apply to its candidates.
    const auto& e = it == cache_.end() ? empty : it->second;
    std::vector<std::string> out;
    for (const auto& c : candidates)
        if (!candidate_cooling_locked(e, c, now)) out.push_back(c);
    // A race never starts with nothing to try.
    if (out.empty()) return candidates;
    return out;
}

void EntryRaceState::record_winner(const std::string& key, const std::string& candidate, Instant now) {
    std::lock_guard lock(cache_mu_);
    auto& e = cache_[key];
    e.winner = candidate;
    e.winner_at = now;
    // Success lifts this candidate's cool-down and the key's. Other candidates keep theirs, and
    // refusals_ is left alone, so an address still cooling there stays hidden from cached_winner.
    e.candidate_cooldowns.erase(candidate);
    e.cooldown_until.reset();
    e.touched_at = now;
    prune_locked(key, now);
}

void EntryRaceState::mark_candidate_bad(const std::string& key, const std::string& candidate, Instant now) {
    std::lock_guard lock(cache_mu_);
    auto& e = cache_[key];
    // A different winner stays, since this failure says nothing about it.
    if (e.winner == candidate) e.winner.reset();
    e.candidate_cooldowns[candidate] = now + kCandidateCooldown;
    e.touched_at = now;
    prune_locked(key, now);
}

void EntryRaceState::record_race_failure(const std::string& key, const std::vector<std::string>& candidates,
                                         Instant now) {
    std::lock_guard lock(cache_mu_);
    auto& e = cache_[key];
    e.winner.reset();
    // Two effects: race_cooldown_error reports the key as cooling, and each listed candidate is
    // held back on its own. If all are still cooling at the next race, available_candidates
    // returns the full list anyway.
    e.cooldown_until = now + kKeyCooldown;
    for (const auto& c : candidates)
        e.candidate_cooldowns[c] = now + kCandidateCooldown;
    e.touched_at = now;
    prune_locked(key, now);
}

// The caller must hold cache_mu_. Expired details are dropped from every entry, but the entries
// themselves stay until the size limit forces one out.
void EntryRaceState::prune_locked(const std::string& key, Instant now) {
    for (auto& [k, e] : cache_) {
        std::erase_if(e.candidate_cooldowns, [now](const auto& kv) { return kv.second <= now; });
        if (e.cooldown_until && now >= *e.cooldown_until) e.cooldown_until.reset();
        if (e.winner && now > e.winner_at && now - e.winner_at > kWinnerLifetime) e.winner.reset();
    }
    // Evicts the entry changed longest ago; lookups do not refresh touched_at. The key just
    // updated is spared, so a new entry cannot be evicted by its own insertion.
    while (cache_.size() > kMaxWinnerKeys) {
        auto victim = cache_.end();
        for (auto it = cache_.begin(); it != cache_.end(); ++it) {
            if (it->first == key) continue;
            // An entry without a timestamp counts as touched now, which makes it the last choice.
            const Instant touched = it->second.touched_at.value_or(now);
            if (victim == cache_.end() || touched < victim->second.touched_at.value_or(now)) victim = it;
        }
        // Only the spared key is left; erasing end() would be undefined.
        if (victim == cache_.end()) break;
        cache_.erase(victim);
    }
}

bool EntryRaceState::is_refusal_cooling(const std::string& candidate, Instant now) const {
    std::lock_guard lock(refusal_mu_);
    return refusal_cooling_locked(candidate, now);
}

std::chrono::seconds EntryRaceState::record_refusal(const std::string& candidate, Instant now) {
    std::lock_guard lock(refusal_mu_);
    // A new address starts at zero strikes with last_refused equal to now, so the gap below is 0
    // and the else branch makes it strike 1.
    auto& r = refusals_.try_emplace(candidate, RefusalCooldown{now, now, 0}).first->second;
    if (now - r.last_refused > kRefusalStrikeWindow)
        r.strikes = 1;
    else
        r.strikes = static_cast<std::uint8_t>(std::min<int>(r.strikes + 1, kMaxRefusalStrikes));
    const auto cooldown = refusal_cooldown_for(r.strikes);
    r.until = now + cooldown;
    r.last_refused = now;
    // Only entries with nothing left to remember go: cool-down over and no refusal within the
    // strike window. An address whose cool-down merely ended keeps its strikes, so it escalates
    // the same whether or not other addresses were refused meanwhile.
    std::erase_if(refusals_, [now](const auto& kv) {
        return kv.second.until <= now && now - kv.second.last_refused > kRefusalStrikeWindow;
    });
    // The address refused longest ago goes first, whether or not it is still cooling; the one just
    // recorded is spared.
    while (refusals_.size() > kMaxRefusalAddresses) {
        auto victim = refusals_.end();
        for (auto it = refusals_.begin(); it != refusals_.end(); ++it) {
            if (it->first == candidate) continue;
            if (victim == refusals_.end() || it->second.last_refused < victim->second.last_refused)
                victim = it;
        }
        if (victim == refusals_.end()) break;
        refusals_.erase(victim);
    }
    return cooldown;
}

bool EntryRaceState::note_carrier_ready(const EntryAttempt& attempt, std::string_view kind,
                                        Clock::duration carrier_time) {
    // Without a cache key there is nothing to update, so the result is true whatever the carrier
    // time.
    if (!attempt.cache_key) return true;
    // Once the race is decided, a late attempt returns false before it can overwrite what the
    // cache holds.
    if (attempt.decided && attempt.decided->load(std::memory_order_acquire)) return false;
    const auto& key = *attempt.cache_key;
    const auto ms = whole_ms(carrier_time);
    const auto now = Clock::now();
    // Three bands: below the first limit the candidate becomes the winner, below the second it
    // merely loses that status, and from there on it is cooled down. A time equal to a limit falls
    // in the slower band. record_winner and mark_candidate_bad lock cache_mu_ themselves, so it
    // must not be held here.
    if (carrier_time < times_.carrier_ready_band) {
        record_winner(key, attempt.candidate, now);
        TLOG_INFO(kRaceLog,
                  "[EntryRace] carrier_ready mode={} winner={} source={} carrierMs={} action=retain_winner",
                  kind, attempt.candidate, attempt.source, ms);
        return true;
    }
    if (carrier_time < times_.carrier_slow_band) {
        {
            std::lock_guard lock(cache_mu_);
            auto it = cache_.find(key);
            // find rather than operator[] avoids creating an entry just to clear it, and another
            // candidate's win is left in place. No cool-down is set, so the address stays
            // available.
            if (it != cache_.end() && it->second.winner == attempt.candidate) {
                it->second.winner.reset();
                it->second.touched_at = now;
                prune_locked(key, now);
            }
        }
        TLOG_INFO(kRaceLog,
                  "[EntryRace] carrier_medium mode={} winner={} source={} carrierMs={} action=clear_winner",
                  kind, attempt.candidate, attempt.source, ms);
        return false;
    }
    counters.carrier_slow.fetch_add(1, std::memory_order_relaxed);
    mark_candidate_bad(key, attempt.candidate, now);
    TLOG_WARN(kRaceLog, "[EntryRace] carrier_slow mode={} winner={} source={} carrierMs={} action=mark_bad",
              kind, attempt.candidate, attempt.source, ms);
    return false;
}

void EntryRaceState::note_carrier_failed(const EntryAttempt& attempt, std::string_view kind,
                                         const IoError& error) {
    if (!attempt.cache_key) return;
    mark_candidate_bad(*attempt.cache_key, attempt.candidate, Clock::now());
    TLOG_WARN(kRaceLog, "[EntryRace] carrier_failed mode={} winner={} source={} err={}", kind,
              attempt.candidate, attempt.source, error.text);
}

void EntryRaceState::note_ready_failed(const EntryAttempt& attempt, std::string_view kind,
                                       const IoError& error) {
    if (!attempt.cache_key) return;
    mark_candidate_bad(*attempt.cache_key, attempt.candidate, Clock::now());
    // A refusal also cools the address for every key, and for longer with each strike; other
    // errors hold it back under this key only. The two calls lock one after the other, never
    // nested.
    if (is_refusal(error)) record_refusal(attempt.candidate, Clock::now());
    TLOG_WARN(kRaceLog, "[EntryRace] ready_failed mode={} winner={} source={} err={}", kind,
              attempt.candidate, attempt.source, error.text);
}

// Returns a copy, usable after the lock is released. Reading does not prune, so it may still show
// an expired winner or cool-down.
std::optional<WinnerCacheEntry> EntryRaceState::entry(const std::string& key) const {
    std::lock_guard lock(cache_mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    return it->second;
}

std::optional<RefusalCooldown> EntryRaceState::refusal(const std::string& candidate) const {
    std::lock_guard lock(refusal_mu_);
    auto it = refusals_.find(candidate);
    if (it == refusals_.end()) return std::nullopt;
    return it->second;
}

std::size_t EntryRaceState::key_count() const {
    std::lock_guard lock(cache_mu_);
    // Includes keys whose winner and cool-downs have all expired, because pruning keeps their
    // entries.
    return cache_.size();
}

std::size_t EntryRaceState::refusal_count() const {
    std::lock_guard lock(refusal_mu_);
    // Expired refusals count until the next record_refusal removes them.
    return refusals_.size();
}

}  // namespace tessel::ovra2
