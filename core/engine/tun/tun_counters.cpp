/*
 * Updates the packet statistics with independent relaxed atomics, so a reader may see one counter
 * of a group already raised and another not yet. One instance serves the whole process.
 */
#include "engine/tun/tun_counters.hpp"

#include "runtime/atomic_max.hpp"

namespace tessel::engine::tun {

namespace {
// Enough for plain statistics: no other data is published through these counters.
constexpr auto kRelaxed = std::memory_order_relaxed;
}

void TunCounters::record_pump_drop(std::string_view reason) {
    pump_drop.fetch_add(1, kRelaxed);
    last_pump_drop.set(reason);
}

// Waits of 300 and then 200 microseconds give a count of 2, a sum of 500 and a maximum of 300.
void TunCounters::record_tun_write_wait(std::uint64_t wait_us, std::uint64_t wall_ms) {
    tun_write_waits.fetch_add(1, kRelaxed);
    tun_write_wait_us.fetch_add(wait_us, kRelaxed);
    runtime::raise_to(tun_write_wait_max_us, wait_us);
    tun_queue_waits.fetch_add(1, kRelaxed);
    tun_queue_wait_us.fetch_add(wait_us, kRelaxed);
    runtime::raise_to(tun_queue_wait_max_us, wait_us);
    tun_write_stall_ms.store(wall_ms, kRelaxed);
}

void TunCounters::reset() {
    for (auto* a : {&pump_in, &pump_out, &pump_reset, &pump_drop, &tun_write_waits, &tun_write_wait_us, &tun_write_wait_max_us,
                    &tun_queue_waits, &tun_queue_wait_us, &tun_queue_wait_max_us, &tun_write_stall_ms})
        a->store(0, kRelaxed);
    last_pump_drop.set("");
}

TunCounters& tun_counters() {
    // Never destroyed: detached pump and writer threads may still count while the process exits.
    static auto* counters = new TunCounters();
    return *counters;
}

void record_pump_drop(std::string_view reason) {
    tun_counters().record_pump_drop(reason);
}

}  // namespace tessel::engine::tun
