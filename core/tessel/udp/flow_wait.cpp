/*
 * Takes the next datagram for a flow's send side, by a plain look at the queue first and by a race
 * of receive, timeout and break signal otherwise.
 */
#include "tessel/udp/flow_wait.hpp"

#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/timeout.hpp"

namespace tessel::udp {

boost::asio::awaitable<NextDatagram> next_datagram(FlowReceiver& flow,
                                                   std::chrono::steady_clock::duration idle,
                                                   runtime::Event& broken) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Checked before the queue, so a broken flow stops even with datagrams still queued.
    if (broken.is_set()) co_return NextDatagram{FlowWait::Broken, {}};
    if (auto queued = flow.try_recv()) co_return NextDatagram{FlowWait::Datagram, std::move(*queued)};
    auto next = runtime::with_timeout(flow.recv(), idle);
    auto breaking = broken.wait();
    // Raced with Asio's operator, not runtime::either: this wait comes once per datagram.
    auto first = co_await (std::move(next) || std::move(breaking));
    if (first.index() == 1) co_return NextDatagram{FlowWait::Broken, {}};
    auto& got = std::get<0>(first);
    // Two layers: the outer one is empty on a timeout, the inner one when the channel closed.
    if (!got) co_return NextDatagram{FlowWait::Idle, {}};
    if (!*got) co_return NextDatagram{FlowWait::Closed, {}};
    co_return NextDatagram{FlowWait::Datagram, std::move(**got)};
}

}  // namespace tessel::udp
