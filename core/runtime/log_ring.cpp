/*
 * Keeps the most recent log lines in memory for the whole process. push() checks and trims a line,
 * then drops the oldest one when the queue is full; readers either copy the lines or take them
 * away. One mutex guards the queue and its running byte count, which must change together. The
 * free functions at the end all work on a single shared ring.
 */
#include "runtime/log_ring.hpp"

#include <cstdint>

namespace tessel::log {
namespace {

// The adapter library logs this on every adapter look-up that misses; it would flood /logs.
constexpr std::string_view kAdapterLookupNoise = "WinTun: Failed to find matching adapter name";

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const std::uint8_t b = *p;
        if (b < 0x80) {
            ++p;
            continue;
        }
        std::size_t extra = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // C0 and C1 are left out because they could only begin overlong forms of ASCII.
        if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            // The narrowed ranges reject E0 80 80 (overlong), ED A0 80 (surrogate U+D800) and F4
            // 90 80 80 (U+110000).
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // The count includes the lead byte and must be checked before p[1] is read: E2 82 at the
        // end leaves 2 bytes where 3 are needed, and 2 <= 2 rejects it.
        if (static_cast<std::size_t>(end - p) <= extra) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t i = 2; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
        }
        p += extra + 1;
    }
    return true;
}

}  // namespace

void LogRing::push(std::string_view bytes) {
    if (!valid_utf8(bytes)) return;
    // Input made up only of line feeds is still stored, as an empty line.
    while (!bytes.empty() && bytes.back() == '\n')
        bytes.remove_suffix(1);
    if (bytes.find(kAdapterLookupNoise) != std::string_view::npos) return;
    std::string line(bytes);  // copied before locking: the lock covers only the queue
    std::lock_guard lock(mu_);
    if (lines_.size() >= kCapacity) {
        // The size must be subtracted while the front line still exists; one removal is enough
        // because each push adds one line.
        bytes_ -= lines_.front().size();
        lines_.pop_front();
    }
    bytes_ += line.size();
    lines_.push_back(std::move(line));
}

std::vector<std::string> LogRing::take() const {
    std::lock_guard lock(mu_);
    return {lines_.begin(), lines_.end()};
}

void LogRing::clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
    bytes_ = 0;
}

// Moves the lines out and empties the queue under one lock; take() followed by clear() would lose
// a line pushed between the two calls.
std::vector<std::string> LogRing::drain() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out(std::make_move_iterator(lines_.begin()),
                                 std::make_move_iterator(lines_.end()));
    lines_.clear();
    bytes_ = 0;
    return out;
}

LogRingStats LogRing::stats() const {
    std::lock_guard lock(mu_);
    return {lines_.size(), bytes_};
}

LogRing& process_log_ring() {
    // Never deleted, so threads that still log while static objects are being destroyed find the
    // ring alive.
    static LogRing* ring = new LogRing;
    return *ring;
}

void log_ring_push(std::string_view bytes) {
    process_log_ring().push(bytes);
}
std::vector<std::string> log_ring_take() {
    return process_log_ring().take();
}
void log_ring_clear() {
    process_log_ring().clear();
}
std::vector<std::string> log_ring_drain() {
    return process_log_ring().drain();
}
LogRingStats log_ring_stats() {
    return process_log_ring().stats();
}

}  // namespace tessel::log
