#pragma once
// The two UDP-over-stream lanes of a proxy flow: UoT over a fresh AnyTLS session of its own, and
// UoT over one stream of the lane's ovra2 pool. Each opens its stream to the reserved UoT
// destination, writes the request, then batches the flow's datagrams into few stream writes
// while its receive task hands the replies to the TUN writer, until the flow ends.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/target.hpp"
#include "tessel/udp/flow.hpp"
#include "tessel/udp/uot_records.hpp"
#include "tessel/udp/uot_recv.hpp"
#include "tessel/udp/uot_stream.hpp"

namespace tessel::anytls {
class AnyTLSPool;
}
namespace tessel::ovra2 {
struct Ovra2Pool;
}

namespace tessel::udp {

struct UotTimings {
    // Opening the stream plus writing the request. The dials have limits of their own, but
    // none covers the whole establishment, and a hung one would let the flow's channel fill.
    std::chrono::steady_clock::duration establish = std::chrono::seconds(10);
    // Without an outbound datagram (send side), and without a reply (receive task).
    std::chrono::steady_clock::duration idle = kUotIdle;
    std::chrono::steady_clock::duration recv_idle = kUotIdle;
    std::chrono::steady_clock::duration tick = std::chrono::milliseconds(5);
};

// Opens the flow's stream to the reserved UoT destination.
using UotDial = std::function<boost::asio::awaitable<Result<SharedUotStream>>()>;

struct UotFlowInputs {
    FlowReceiver flow;
    WriterSender writer;
    net::Target target;
    FlowKey key;
    UotTimings timings;
};

// Either ends the flow with nothing (it ended normally) or with an error carrying its counters.
boost::asio::awaitable<std::optional<UotError>> anytls_uot_flow(UotDial dial, UotFlowInputs in);
boost::asio::awaitable<std::optional<UotError>> anytls_uot_flow(std::shared_ptr<anytls::AnyTLSPool> pool,
                                                                UotFlowInputs in);
boost::asio::awaitable<std::optional<UotError>> ovra2_uot_flow(UotDial dial, UotFlowInputs in);
boost::asio::awaitable<std::optional<UotError>> ovra2_uot_flow(WriterSender writer, net::Target target,
                                                               FlowReceiver flow,
                                                               std::shared_ptr<ovra2::Ovra2Pool> pool,
                                                               FlowKey key);

// An error before any reply and after at most one outbound datagram is an establishment
// failure, which feeds the forwarder's tombstones and node circuit.
ProxyFlowOutcome classify_uot_failure(std::optional<UotError> error);

// Logs, counts and wraps one establishment failure of the ovra2 lane (`hash`: the target's). The
// message starts with "ovra2_uot_request_failed" for the stage "request", else
// "ovra2_uot_stream_open_failed".
UotError fail_ovra2_uot_establish(std::string_view stage, std::string_view hash,
                                  std::chrono::steady_clock::duration elapsed, UotError error,
                                  const UotFlowStats& stats);
void record_ovra2_uot_establish_error(std::string_view stage, std::chrono::steady_clock::duration elapsed);

ReplyAddresses reply_addresses(const FlowKey& key);

}  // namespace tessel::udp
