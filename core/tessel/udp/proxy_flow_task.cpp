/*
 * Runs one proxy flow to its end and then reports that end once. The flow's channel, writer,
 * target and lane are moved into the relay, while the key, its text and the ids stay behind for
 * the log line and the notice.
 */
#include "tessel/udp/proxy_flow_task.hpp"

#include "runtime/log.hpp"
#include "tessel/udp/relay_constants.hpp"

namespace tessel::udp {

namespace {}

boost::asio::awaitable<void> udp_proxy_flow_task(ProxyFlowStart start) {
    auto running = establish_udp_flow(std::move(start.flow), std::move(start.writer), std::move(start.target),
                                      std::move(start.lane), start.key);
    ProxyFlowOutcome outcome = co_await std::move(running);
    if (outcome.end_error)
        TLOG_DEBUG(kRelayLog, "[UDP-FWD-PROXY] flow {} ended: {}", start.key_text, outcome.end_error->text);
    FlowEnded notice{start.generation, std::move(outcome.failure), start.key, outcome.failed, start.flow_id};
    // A forwarder that is gone takes no notice; nothing else to do then.
    auto sending = start.ended.send(std::move(notice));
    co_await std::move(sending);
}

}  // namespace tessel::udp
