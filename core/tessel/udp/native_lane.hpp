#pragma once
// The pieces of the ovra2 native datagram lane that callers and tests reach: the receive loop of
// one flow, the lane's time limits and the process-wide limiter of its ICMP-refusal lines.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/ipv4.hpp"
#include "ovra2/datagram.hpp"
#include "runtime/event.hpp"
#include "tessel/udp/lanes.hpp"
#include "tessel/udp/reply_addresses.hpp"

namespace tessel::udp {

// At most one refusal line per 10 s for all flows together; the line tells how many were
// held back since the previous one.
class IcmpLogLimiter {
  public:
    static constexpr std::uint64_t kIntervalMs = 10000;

    // `now_ms`: milliseconds since the Unix epoch. The suppressed count to report when this
    // event writes the line; nothing when the line is held back.
    std::optional<std::uint64_t> admit(std::uint64_t now_ms);

  private:
    std::atomic<std::uint64_t> last_ms_{0};  // 0: no line yet
    std::atomic<std::uint64_t> suppressed_{0};
};

IcmpLogLimiter& icmp_log_limiter();

struct NativeLaneLimits {
    std::chrono::steady_clock::duration send_idle = std::chrono::seconds(180);
    std::chrono::steady_clock::duration recv_idle = std::chrono::seconds(180);
    IcmpLogLimiter* icmp = nullptr;  // the process-wide one when null
};

// Receives on the flow's connected socket until its idle limit, a receive error or a closed
// writer channel; every reply that opens becomes one IPv4/UDP packet to the application. A
// receive error (an ICMP refusal included) sets `broken`, which ends the whole flow.
boost::asio::awaitable<void> ovra2_udp_recv_loop(std::shared_ptr<boost::asio::ip::udp::socket> socket,
                                                 ovra2::AeadKey key, boost::asio::ip::udp::endpoint node,
                                                 std::string target_hash, WriterSender writer,
                                                 ReplyAddresses reply, NativeLaneLimits limits = {},
                                                 std::shared_ptr<runtime::Event> broken = nullptr);

// ovra2_native_flow with other limits than the lane's own.
boost::asio::awaitable<std::optional<IoError>> ovra2_native_flow(FlowReceiver flow, WriterSender writer,
                                                                 net::Target target,
                                                                 UdpLane::Ovra2Native lane, FlowKey key,
                                                                 NativeLaneLimits limits);

}  // namespace tessel::udp
