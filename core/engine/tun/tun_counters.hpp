#pragma once
// The process-wide statistics of TUN mode's packet side: what the pump took in and handed to
// the writer, what the data path had to drop (with the latest reason), and the hand-overs to
// the writer that had to wait. The statistics snapshot reads them without locks; the pump, the
// writer, the DNS step and the UDP paths bump them. A test builds its own instance.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "runtime/text_slot.hpp"

namespace tessel::engine::tun {

struct TunCounters {
    std::atomic<std::uint64_t> pump_in{0};    // pumpIn
    std::atomic<std::uint64_t> pump_out{0};   // pumpOut
    // Segments of flows without a NAT entry answered with a reset.
    std::atomic<std::uint64_t> pump_reset{0};  // pumpRst
    std::atomic<std::uint64_t> pump_drop{0};  // pumpDrop
    runtime::TextSlot last_pump_drop;         // lastPumpDrop

    // Hand-overs from the pump to the writer that had to wait; waits in microseconds. The
    // second set is bumped at the same moments with the same values.
    std::atomic<std::uint64_t> tun_write_waits{0}, tun_write_wait_us{0}, tun_write_wait_max_us{0};
    std::atomic<std::uint64_t> tun_queue_waits{0}, tun_queue_wait_us{0}, tun_queue_wait_max_us{0};
    std::atomic<std::uint64_t> tun_write_stall_ms{0};  // wall clock of the latest wait, 0: none

    // The count first, then the text: a snapshot in between shows the new count with the
    // previous reason.
    void record_pump_drop(std::string_view reason);
    // `wall_ms`: milliseconds since the Unix epoch when the wait ended.
    void record_tun_write_wait(std::uint64_t wait_us, std::uint64_t wall_ms);

    // What a service session start clears: everything.
    void reset();
};

TunCounters& tun_counters();

// tun_counters().record_pump_drop, for the UDP forwarder and lanes.
void record_pump_drop(std::string_view reason);

}  // namespace tessel::engine::tun
