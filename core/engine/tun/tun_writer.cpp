/*
 * Moves packets from the channel into the session one at a time, then closes the channel and
 * counts what was left in it.
 */
#include "engine/tun/tun_writer.hpp"

namespace tessel::engine::tun {

void tun_writer_loop(WriterReceiver packets, std::shared_ptr<RunFlag> running,
                     std::shared_ptr<platform::TunSession> session, TunCounters& counters) {
    // Clearing the flag alone would not end a blocked recv(); the registered interrupter does, and
    // it is removed once the loop ends.
    const auto wake = running->on_clear(packets.interrupter());
    while (running->is_set()) {
        auto packet = packets.recv();
        if (!packet) break;
        if (packet->size() > kMaxTunPacket)
            counters.record_pump_drop("tun_write_oversized");
        else if (!session->send(*packet))
            counters.record_pump_drop("tun_write_refused");
        packets.recycle(std::move(*packet));
    }
    running->remove(wake);
    for (auto left = packets.close(); left > 0; --left)
        counters.record_pump_drop("tun_write_stopped");
    session.reset();
}

}  // namespace tessel::engine::tun
