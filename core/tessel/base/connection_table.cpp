#include "tessel/base/connection_table.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <utility>
#include <vector>

namespace tessel {

namespace {

// Below this many connections a flood is not worth the page walk of a trim.
constexpr std::size_t kTrimAfterPeak = 16;

}  // namespace

bool ConnectionTable::admit(std::uint64_t id, std::function<void()> shed) {
    std::function<void()> evicted;
    {
        std::lock_guard lock(mu_);
        if (entries_.size() >= capacity_) {
            auto oldest = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.trusted; });
            if (oldest == entries_.end()) return false;
            evicted = std::move(oldest->shed);
            entries_.erase(oldest);
        }
        entries_.push_back(Entry{id, false, std::move(shed), Clock::now()});
        peak_ = std::max(peak_, entries_.size());
    }
    // Outside the lock: ending a connection may come back to leave().
    if (evicted) evicted();
    return true;
}

std::size_t ConnectionTable::make_room(Clock::duration grace, Clock::duration floor) {
    std::vector<std::function<void()>> evicted;
    {
        std::lock_guard lock(mu_);
        const auto now = Clock::now();
        const auto before = now - grace;
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->trusted || it->admitted > before) {
                ++it;
                continue;
            }
            evicted.push_back(std::move(it->shed));
            it = entries_.erase(it);
        }
        if (evicted.empty()) {
            auto oldest = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.trusted; });
            if (oldest != entries_.end() && oldest->admitted <= now - floor) {
                evicted.push_back(std::move(oldest->shed));
                entries_.erase(oldest);
            }
        }
    }
    // Outside the lock: ending a connection may come back to leave().
    for (auto& shed : evicted)
        if (shed) shed();
    return evicted.size();
}

void ConnectionTable::trust(std::uint64_t id) {
    std::lock_guard lock(mu_);
    for (auto& e : entries_)
        if (e.id == id) e.trusted = true;
}

void ConnectionTable::leave(std::uint64_t id) {
    bool trim = false;
    {
        std::lock_guard lock(mu_);
        entries_.remove_if([id](const Entry& e) { return e.id == id; });
        if (entries_.empty()) {
            trim = peak_ >= kTrimAfterPeak;
            peak_ = 0;
        }
    }
#if defined(__GLIBC__)
    // The allocator keeps freed buffers of a flood mapped; hand them back once it is over.
    if (trim) ::malloc_trim(0);
#else
    (void)trim;
#endif
}

std::size_t ConnectionTable::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

}  // namespace tessel
