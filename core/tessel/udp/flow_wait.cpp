#include "tessel/udp/flow_wait.hpp"

#include <utility>
#include <variant>

#include "runtime/race.hpp"
#include "runtime/timeout.hpp"

namespace tessel::udp {

boost::asio::awaitable<NextDatagram> next_datagram(FlowReceiver& flow,
                                                   std::chrono::steady_clock::duration idle,
                                                   runtime::Event& broken) {
    if (broken.is_set()) co_return NextDatagram{FlowWait::Broken, {}};
    if (auto queued = flow.try_recv()) co_return NextDatagram{FlowWait::Datagram, std::move(*queued)};
    auto next = runtime::with_timeout(flow.recv(), idle);
    auto breaking = broken.wait();
    auto first = co_await runtime::either(std::move(next), std::move(breaking));
    if (first.index() == 1) co_return NextDatagram{FlowWait::Broken, {}};
    auto& got = std::get<0>(first);
    if (!got) co_return NextDatagram{FlowWait::Idle, {}};
    if (!*got) co_return NextDatagram{FlowWait::Closed, {}};
    co_return NextDatagram{FlowWait::Datagram, std::move(**got)};
}

}  // namespace tessel::udp
