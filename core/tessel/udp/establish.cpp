#include <variant>

#include "tessel/udp/flow.hpp"
#include "tessel/udp/lanes.hpp"
#include "tessel/udp/uot_lanes.hpp"

namespace tessel::udp {

namespace asio = boost::asio;

ProxyFlowOutcome classify_uot_failure(std::optional<UotError> error) {
    if (!error) return {};
    ProxyFlowOutcome outcome;
    if (error->payload && error->payload->stats.inbound_packets == 0 &&
        error->payload->stats.outbound_packets <= 1) {
        outcome.failure = error->display();
        outcome.failed = true;
    }
    outcome.end_error = std::move(error->error);
    return outcome;
}

asio::awaitable<ProxyFlowOutcome> establish_udp_flow(FlowReceiver flow, WriterSender writer,
                                                     net::Target target, UdpLane lane, FlowKey key) {
    if (auto* native = std::get_if<UdpLane::Ovra2Native>(&lane.lane)) {
        auto error =
            co_await ovra2_native_flow(std::move(flow), std::move(writer), std::move(target), *native, key);
        co_return ProxyFlowOutcome{std::nullopt, std::move(error), false};
    }
    if (auto* uot = std::get_if<UdpLane::Ovra2Uot>(&lane.lane)) {
        auto error =
            co_await ovra2_uot_flow(std::move(writer), std::move(target), std::move(flow), uot->pool, key);
        co_return classify_uot_failure(std::move(error));
    }
    if (auto* uot = std::get_if<UdpLane::AnyTlsUot>(&lane.lane)) {
        // Named, not a temporary of the co_await: GCC 12 destroys such a temporary a second time
        // when the suspended frame is destroyed (at shutdown).
        UotFlowInputs inputs{std::move(flow), std::move(writer), std::move(target), key, UotTimings{}};
        auto running = anytls_uot_flow(uot->pool, std::move(inputs));
        auto error = co_await std::move(running);
        co_return classify_uot_failure(std::move(error));
    }
    // The forwarder refuses the packets of the other lanes before any flow exists.
    co_return ProxyFlowOutcome{std::nullopt, IoError::other("no active UDP proxy lane"), false};
}

}  // namespace tessel::udp
