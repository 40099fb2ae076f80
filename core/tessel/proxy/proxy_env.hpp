#pragma once
// What the connections of one local proxy listener consult: the current node's dialer, the
// router, the sniffer's state, the statistics, the resolver of Direct targets and the limits.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "engine/router.hpp"
#include "engine/routing_profile.hpp"
#include "engine/sniff_failure_cache.hpp"
#include "engine/sniffer.hpp"
#include "runtime/io_error.hpp"
#include "tessel/base/own_listeners.hpp"
#include "tessel/base/proxy_counters.hpp"
#include "tessel/dial/dial_trait.hpp"
#include "tessel/relay/relay.hpp"

namespace tessel::proxy {

// Every address of a name, with the port, in the resolver's order. Blocks: it runs on the
// blocking pool.
using HostLookup = std::function<Result<std::vector<boost::asio::ip::tcp::endpoint>>(const std::string& name,
                                                                                     std::uint16_t port)>;

// The system resolver.
Result<std::vector<boost::asio::ip::tcp::endpoint>> system_host_lookup(const std::string& name,
                                                                       std::uint16_t port);

// The roles pass the process's own objects; a test brings its own.
struct ProxyEnv {
    std::shared_ptr<DialerSlot> dialers;
    const engine::RouterSlot& routers;
    engine::RouteCounters& route_counters;
    engine::SniffFailureCache& sniff_failures;
    engine::SniffCounters& sniff_counters;
    ProxyCounters& counters;
    // Targets that name one of these are refused: the proxy would dial itself.
    OwnListeners& own;
    HostLookup lookup = system_host_lookup;
    RelayLimits relay{};
    // The whole of a request (HTTP head, SOCKS5 greeting and request) must arrive within this.
    std::chrono::milliseconds request_timeout{30000};
    std::chrono::milliseconds direct_timeout{5000};
    std::chrono::milliseconds sniff_timeout{500};
    std::chrono::milliseconds dial_timeout{10000};
};

}  // namespace tessel::proxy
