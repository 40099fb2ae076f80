#pragma once
// One client connection on a stream listener: carrier set-up (TLS handshake; for WebSocket the
// upgrade with its path and X-Sync-Token checks), the client hello check, the server hello, the
// target hello, then the relay to the target or the UDP-over-stream exchange. The fault
// switches act here.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "ovra2_node/carrier.hpp"
#include "ovra2_node/options.hpp"
#include "ovra2_node/stats.hpp"
#include "ovra2_node/wire.hpp"

namespace ovra2_node {

// What every connection of the node reads; shared by the listeners and their connections.
struct NodeShared {
    explicit NodeShared(NodeOptions o)
        : options(std::move(o)), policy(auth_policy(options)), replay(options.max_skew_seconds) {}

    NodeOptions options;
    AuthPolicy policy;
    ReplayGuard replay;
    NodeStats stats;
};

struct StreamListener {
    std::shared_ptr<NodeShared> node;
    CarrierKind kind = CarrierKind::Native;
    std::string name;  // the bound address, as reported
    StreamCounters* counters = nullptr;
    std::unique_ptr<asio::ssl::context> tls;  // for carrier_tls and honey_pot_wss
};

// TLS server context for a listener; offered ALPN lists are tallied into `counters`.
Result<std::unique_ptr<asio::ssl::context>> make_tls_context(const NodeOptions& options,
                                                             StreamCounters& counters);

// Runs the connection to its end on the socket's executor (one single-threaded worker).
asio::awaitable<void> serve_connection(std::shared_ptr<StreamListener> listener, tcp::socket socket);

}  // namespace ovra2_node
