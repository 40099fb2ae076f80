#pragma once
// The console's node switch behind POST /switch: the new node's dialer is built and its routing
// profile applied before anything of the running node is touched; only then is the dialer
// swapped in, the old one retired and the UDP lane chosen anew.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "tessel/console/console_state.hpp"
#include "tessel/dial/dial_services.hpp"

namespace tessel {

// {"ok": true}, or {"error": <text>} with the running node left as it was.
boost::asio::awaitable<boost::json::value> switch_node(boost::json::value body,
                                                       std::shared_ptr<ConsoleState> state,
                                                       DialServices& services);

}  // namespace tessel
