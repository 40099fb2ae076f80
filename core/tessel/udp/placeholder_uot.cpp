// Stands in for a lane built on another branch until the branches come together.

#include "tessel/udp/lanes.hpp"

namespace tessel::udp {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

boost::asio::awaitable<std::optional<IoError>> ovra2_native_flow(FlowReceiver, WriterSender, std::string,
                                                                 UdpLane::Ovra2Native, FlowKey) {
    co_return IoError::other("not built on this branch");
}

#pragma GCC diagnostic pop

}  // namespace tessel::udp
