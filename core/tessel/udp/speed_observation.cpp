/*
 * Decides which UoT flows count as speed tests and writes their DEBUG lines. The flag is computed
 * once from the target and passed to the hooks, which count nothing themselves: they compare the
 * caller's totals with a per-direction threshold, log, and move the threshold on. Flows that are
 * not observed still get progress lines at the thresholds, under another tag.
 */
#include "tessel/udp/speed_observation.hpp"

#include <cstdlib>
#include <limits>
#include <string>

#include "runtime/log.hpp"
#include "tessel/dial/udp_lane_slot.hpp"

namespace tessel::udp {

namespace {

// Tried in this order.
constexpr std::string_view kKeywords[] = {"speedtest", "ookla",  "nperf",      "nearoute",
                                          "mbspeed",   "icscoe", "librespeed", "cellrebel"};

// Changes A to Z alone and ignores the locale, so other bytes, UTF-8 ones included, pass through
// as they are.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view tag(bool observed) {
    return observed ? "[SpeedObsUoT]" : "[UotFlowObs]";
}

}  // namespace

bool is_speed_test_target(std::string_view target) {
    const std::string t = ascii_lower(target);
    // The colon is part of the suffix, so "host:8080" matches and "host:18080" does not.
    if (t.size() >= 5 && t.ends_with(":8080")) return true;
    for (std::string_view k : kKeywords)
        if (t.find(k) != std::string::npos) return true;
    return false;
}

bool speed_observation_flag(std::string_view target) {
    // The variable's presence is what counts; an empty value turns observation on too.
    const bool on = std::getenv("OVRA_SPEED_OBS") != nullptr || speed_observation_switch();
    return on && is_speed_test_target(target);
}

void ProgressThreshold::step(std::uint64_t total) {
    constexpr std::uint64_t kTop = std::uint64_t{1} << 63;
    // One large jump moves past several steps at once: with next at 262144, a total of 600000
    // passes 524288 and stops at 1048576.
    while (total >= next && next != std::numeric_limits<std::uint64_t>::max()) {
        // Doubling 2^63 would wrap to 0 and the loop would never end.
        next = next >= kTop ? std::numeric_limits<std::uint64_t>::max() : next * 2;
    }
}

void observe_established(bool observed, std::string_view hash, std::uint64_t open_ms,
                         std::uint64_t request_ms) {
    if (!observed) return;
    TLOG_DEBUG(kRelayLogTarget, "[SpeedObsUoT] targetHash={} established open_ms={} request_ms={}", hash,
               open_ms, request_ms);
}

void observe_first_payload(bool observed, std::string_view hash, std::size_t len) {
    if (!observed) return;
    TLOG_DEBUG(kRelayLogTarget, "[SpeedObsUoT] targetHash={} dir=out first_payload len={}", hash, len);
}

void observe_outbound_progress(bool observed, std::string_view hash, const UotFlowStats& stats,
                               ProgressThreshold& threshold) {
    const bool reached = stats.outbound_bytes >= threshold.next;
    // An observed flow also logs its first datagram, however small; the step below then leaves the
    // threshold where it was.
    if (!(reached || (observed && stats.outbound_packets == 1))) return;
    TLOG_DEBUG(kRelayLogTarget,
               "{} targetHash={} dir=out progress outbound_packets={} outbound_bytes={} inbound_packets={} "
               "inbound_bytes={}",
               tag(observed), hash, stats.outbound_packets, stats.outbound_bytes, stats.inbound_packets,
               stats.inbound_bytes);
    threshold.step(stats.outbound_bytes);
}

void observe_inbound_progress(bool observed, std::string_view hash, std::uint32_t inbound_packets,
                              std::uint64_t bytes_before, std::uint64_t bytes_after,
                              ProgressThreshold& threshold) {
    const bool reached = bytes_after >= threshold.next;
    // While the byte total before a reply is still 0, an observed flow logs that reply whatever
    // its size.
    if (!(reached || (observed && bytes_before == 0))) return;
    TLOG_DEBUG(kRelayLogTarget, "{} targetHash={} dir=in progress inbound_packets={} inbound_bytes={}",
               tag(observed), hash, inbound_packets, bytes_after);
    threshold.step(bytes_after);
}

void log_ovra2_uot_closed(std::string_view target, std::chrono::steady_clock::time_point flow_start,
                          std::string_view reason, const UotFlowStats& stats) {
    const std::uint64_t dur = whole_ms(std::chrono::steady_clock::now() - flow_start);
    std::string_view prefix = "[UDP-Ovra2-UoT] closed";
    // The target is tested before the byte counts and without the observation switch, so a
    // speed-test flow gets its tag even when observation is off.
    if (is_speed_test_target(target))
        prefix = "[SpeedObsUoT]";
    else if (stats.inbound_bytes >= kProgressStart || stats.outbound_bytes >= kProgressStart)
        prefix = "[UotFlowObs]";
    TLOG_DEBUG(kRelayLogTarget,
               "{} targetHash={} reason={} dur_ms={} inbound_packets={} outbound_packets={} inbound_bytes={} "
               "outbound_bytes={}",
               prefix, target_hash(target), reason, dur, stats.inbound_packets, stats.outbound_packets,
               stats.inbound_bytes, stats.outbound_bytes);
}

}  // namespace tessel::udp
