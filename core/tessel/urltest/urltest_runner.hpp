#pragma once
// The runners behind POST /urltest and /urltest/stream: the servers of the listed nodes are
// resolved first (and, in TUN mode, routed around the tunnel for 30 s), then one worker per
// node runs its test, at most 50 at a time, and results are taken for 6 s after the last worker
// started. Results come in the order the tests finish; a test still running at the deadline
// gives nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "engine/tun/bypass.hpp"
#include "runtime/bounded_channel.hpp"
#include "tessel/dial/server_resolution.hpp"

namespace tessel {

// The tag of the node and its latency in milliseconds: at least 1, or -1 when the test failed.
struct UrlTestOutcome {
    std::string tag;
    std::int64_t ms = -1;
};

using UrlTestFn = std::function<boost::asio::awaitable<UrlTestOutcome>(boost::json::value node)>;

struct UrlTestServices {
    ServerResolver& resolver;
    engine::tun::DynamicBypassTable& bypass;
    UrlTestFn test_node;
    std::chrono::milliseconds window = std::chrono::seconds(6);
    std::size_t parallel = 50;
    std::chrono::seconds bypass_hold = std::chrono::seconds(30);
};

// The process's: urltest_node over the process-wide resolver and bypass table.
UrlTestServices& urltest_services();

using LineChannel = runtime::BoundedChannel<std::string>;

// {"ms": <latency>, "tag": <tag>}, members in that order.
boost::json::object urltest_result(const UrlTestOutcome& outcome);
// {"tag":<tag as a JSON string>,"ms":<latency>} and a line feed.
std::string urltest_stream_line(const UrlTestOutcome& outcome);

boost::asio::awaitable<boost::json::array> urltest_batch(boost::json::array nodes, bool tun,
                                                         UrlTestServices& services);

// Ends by dropping `lines`; stops at once when the receiver of `lines` is gone.
boost::asio::awaitable<void> urltest_stream_task(boost::json::array nodes, LineChannel::Sender lines,
                                                 bool tun, UrlTestServices& services);

// TUN mode: the nodes' usable server addresses, sorted and without repeats, leased around the
// tunnel and given back 30 s later.
boost::asio::awaitable<void> prepare_urltest_targets(boost::json::array nodes, UrlTestServices& services);

}  // namespace tessel
