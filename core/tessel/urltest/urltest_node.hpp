#pragma once
// The URL test of one node: its server looked up outside the tunnel, a throw-away client of its
// protocol, a timed request to the public probe endpoint through it. Never touches the running
// dialer or its pools. Every failure is -1, explained only in the log.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "tessel/dial/dial_services.hpp"
#include "tessel/urltest/node_fingerprint.hpp"
#include "tessel/urltest/urltest_runner.hpp"

namespace tessel {

boost::asio::awaitable<UrlTestOutcome> urltest_node(boost::json::value node, DialServices& services,
                                                    RecentUrlTests& recent);

}  // namespace tessel
