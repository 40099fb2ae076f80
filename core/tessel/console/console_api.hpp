#pragma once
// The console's control API: eight routes that work directly on the console pipeline through
// the shared ConsoleState. Every reply is HTTP 200 with a JSON value, a failure being an object
// with the single member `error`; requests that carry no usable JSON body are refused before
// their handler runs.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "runtime/semaphore.hpp"
#include "tessel/console/console_state.hpp"
#include "tessel/control/http_server.hpp"

namespace tessel {

// The node whose dialer is in the slot, as "server:port". In console mode only POST /switch
// replaces the dialer, and it holds `switch_gate` from before its swap until the label names
// the new node, so the label follows the swaps in their order.
class ConsoleNode {
  public:
    explicit ConsoleNode(std::string initial) : label_(std::move(initial)) {}

    std::string label() const;
    void set_label(std::string label);

    runtime::AsyncSemaphore switch_gate{1};

  private:
    mutable std::mutex mu_;
    std::string label_;
};

// "<server>:<server_port>".
std::string node_label(const config::Config& config);

std::shared_ptr<HttpRouter> build_console_router(std::shared_ptr<ConsoleState> state);

// The ten members of GET /status; a traffic member the snapshot lacks is null.
boost::json::object console_status_object(const ConsoleState& state, const std::string& node,
                                          const boost::json::object& snapshot);

boost::asio::awaitable<HttpResponse> console_status_handler(std::shared_ptr<ConsoleState> state,
                                                            std::shared_ptr<ConsoleNode> node);
boost::asio::awaitable<HttpResponse> console_stats_handler(std::shared_ptr<ConsoleState> state);
boost::asio::awaitable<HttpResponse> console_switch_handler(std::shared_ptr<ConsoleState> state,
                                                            std::shared_ptr<ConsoleNode> node,
                                                            boost::json::value body);
boost::asio::awaitable<HttpResponse> console_set_routing_profile_handler(std::shared_ptr<const ConsoleState> state,
                                                                   boost::json::value body);
// Times an ordinary TCP connect (system resolver, not the tunnel), 4 s at most; -1 on failure.
boost::asio::awaitable<HttpResponse> console_latency_handler(std::map<std::string, std::string> query);
boost::asio::awaitable<HttpResponse> console_logs_handler();
boost::asio::awaitable<HttpResponse> console_urltest_handler(boost::json::value body, bool tun);

}  // namespace tessel
