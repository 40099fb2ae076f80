/*
 * Keeps entries in a ring of fixed slots, where a position counted from head_ wraps round the
 * array. push writes behind the newest entry, and take, prune and clear remove through pop_front,
 * which leaves the vacated slot empty. The caller passes in the time, so one call judges its
 * entries against a single instant.
 */
#include "morph/warm_pool.hpp"

namespace tessel::morph {

std::chrono::milliseconds entry_age(Clock::time_point created, Clock::time_point now) {
    if (now <= created) return std::chrono::milliseconds{0};
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - created);
}

bool is_fresh(Clock::time_point created, Clock::time_point now) {
    return now <= created || now - created < kWarmEntryMaxAge;
}

bool WarmPool::push(WarmEntry& entry) {
    if (full()) return false;
    // With head_ at 3 and count_ at 2 this is slot (3 + 2) % 4 = 1, the first free one.
    at(count_) = std::move(entry);
    ++count_;
    return true;
}

// Callers check count_ first: on an empty pool the unsigned count_ would wrap.
WarmEntry WarmPool::pop_front() {
    WarmEntry e = std::move(slots_[head_]);
    slots_[head_] = WarmEntry{};
    head_ = (head_ + 1) % kWarmPoolMax;
    --count_;
    return e;
}

WarmPool::Taken WarmPool::take(Clock::time_point now) {
    Taken out;
    while (count_ > 0) {
        WarmEntry e = pop_front();
        if (is_fresh(e.created, now)) {
            out.entry_age = entry_age(e.created, now);
            out.entry = std::move(e);
            break;
        }
        // The index stays in range: each pass removes one entry, and at most kWarmPoolMax are
        // held.
        out.stale_ages[out.stale_count++] = entry_age(e.created, now);
        // `e` goes out of scope here: the stale connection is closed.
    }
    return out;
}

std::size_t WarmPool::prune(Clock::time_point now) {
    std::array<WarmEntry, kWarmPoolMax> keep{};
    std::size_t kept = 0;
    std::size_t dropped = 0;
    while (count_ > 0) {
        WarmEntry e = pop_front();
        if (is_fresh(e.created, now))
            keep[kept++] = std::move(e);
        else
            ++dropped;
    }
    head_ = 0;
    for (std::size_t i = 0; i < kept; ++i)
        slots_[i] = std::move(keep[i]);
    count_ = kept;
    return dropped;
}

std::size_t WarmPool::clear() {
    const std::size_t n = count_;
    while (count_ > 0)
        pop_front();
    head_ = 0;
    return n;
}

std::array<Clock::time_point, kWarmPoolMax> WarmPool::created_order() const {
    std::array<Clock::time_point, kWarmPoolMax> out{};
    for (std::size_t i = 0; i < count_; ++i)
        out[i] = at(i).created;
    return out;
}

}  // namespace tessel::morph
