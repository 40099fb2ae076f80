#pragma once
// The tunnel dial of the local proxies: a dial permit, the current Dialer, a time limit, and one
// retry on the next node when a node switch closed the pool under the first attempt.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/bytes.hpp"
#include "net/target.hpp"
#include "runtime/io_error.hpp"
#include "runtime/semaphore.hpp"
#include "tessel/base/proxy_counters.hpp"
#include "tessel/dial/dial_trait.hpp"

namespace tessel {

// `initial` must stay valid until the call ends. Errors: "dial timeout 10s", "dial retry
// timeout 10s" (timed out), the pool-closed error when the node was not switched, and any other
// dial failure as connection refused with the dial's text.
boost::asio::awaitable<Result<DialResult>> proxy_dial(
    std::shared_ptr<DialerSlot> slot, net::Target target, ByteView initial,
    std::shared_ptr<runtime::AsyncSemaphore> dial_sem, ProxyCounters& counters,
    std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tessel
