// Stands in for what another branch builds until the branches are merged.
#include "tessel/udp/flow.hpp"

namespace tessel::udp {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

boost::asio::awaitable<ProxyFlowOutcome> establish_udp_flow(FlowReceiver, WriterSender, std::string, UdpLane,
                                                            FlowKey) {
    co_return ProxyFlowOutcome{"not built on this branch",
                               IoError{ErrorKind::Unsupported, "not built on this branch"}, true};
}

#pragma GCC diagnostic pop

}  // namespace tessel::udp
