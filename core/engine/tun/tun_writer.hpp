#pragma once
// The body of the thread "tun-write", the only writer into the adapter: it takes each packet
// from the writer channel and writes it into the session. It ends when the running flag is
// clear (a stop wakes it even while it waits for a packet) or when every sender is gone, and
// lets go of the session then. Every packet it cannot write counts as a pump drop with its
// reason: "tun_write_oversized" (over 65535 bytes), "tun_write_refused" (the session did not
// take it), "tun_write_stopped" (still queued when the writer ended).

#include <memory>

#include "engine/tun/run_flag.hpp"
#include "engine/tun/tun_counters.hpp"
#include "engine/tun/writer_channel.hpp"
#include "platform/tun_device.hpp"

namespace tessel::engine::tun {

inline constexpr std::size_t kMaxTunPacket = 65535;

void tun_writer_loop(WriterReceiver packets, std::shared_ptr<RunFlag> running,
                     std::shared_ptr<platform::TunSession> session, TunCounters& counters);

}  // namespace tessel::engine::tun
