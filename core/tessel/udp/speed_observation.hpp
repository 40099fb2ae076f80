#pragma once
// Observation of single ovra2 UoT flows in DEBUG lines, so that a UDP speed test through the
// lane can be followed: which flows are observed, the byte thresholds that space their progress
// lines, the lines themselves and the end-of-flow line every established flow writes.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessel/udp/uot_records.hpp"

namespace tessel::udp {

inline constexpr char kRelayLogTarget[] = "ovra_engine::udp_forwarder::udp_relay_impl";
inline constexpr std::uint64_t kProgressStart = 262144;

// A target on port 8080, or one that names a known speed-test service (ASCII case ignored).
bool is_speed_test_target(std::string_view target);

// Fixed at a flow's start: (OVRA_SPEED_OBS exists, or the switch is on) and a speed-test target.
// The switch lives with the lane slot (tessel/udp_lane_slot.hpp).
bool speed_observation_flag(std::string_view target);

// The byte total of one direction at which its next progress line is written.
struct ProgressThreshold {
    std::uint64_t next = kProgressStart;
    // Doubles until it exceeds `total`; from 2^63 on it becomes the u64 maximum.
    void step(std::uint64_t total);
};

// The hooks of the send side and the receive task.
void observe_established(bool observed, std::string_view hash, std::uint64_t open_ms,
                         std::uint64_t request_ms);
void observe_first_payload(bool observed, std::string_view hash, std::size_t len);
// After a datagram was counted; `stats` holds the counts after it (inbound ones as now shared).
void observe_outbound_progress(bool observed, std::string_view hash, const UotFlowStats& stats,
                               ProgressThreshold& threshold);
// After a reply was counted, with the byte totals before and after it.
void observe_inbound_progress(bool observed, std::string_view hash, std::uint32_t inbound_packets,
                              std::uint64_t bytes_before, std::uint64_t bytes_after,
                              ProgressThreshold& threshold);

void log_ovra2_uot_closed(std::string_view target, std::chrono::steady_clock::time_point flow_start,
                          std::string_view reason, const UotFlowStats& stats);

}  // namespace tessel::udp
