#include "tessel/udp/proxy_flow_task.hpp"

#include "runtime/log.hpp"
#include "tessel/udp/relay_constants.hpp"

namespace tessel::udp {

namespace {}

// GCC 12 reports asio's sized frame delete as mismatched with its frame new in these
// coroutines; both are asio's own pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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

#pragma GCC diagnostic pop

}  // namespace tessel::udp
