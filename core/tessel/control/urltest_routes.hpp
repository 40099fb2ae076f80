#pragma once
// The URL-test and latency handlers that the console's and the service's control APIs share.

#include <cstdint>
#include <map>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "tessel/control/http_server.hpp"
#include "tessel/urltest/urltest_runner.hpp"

namespace tessel::control {

// `port` of GET /latency: digits after at most one "+", 0 to 65535; 443 otherwise.
std::uint16_t latency_port(const std::map<std::string, std::string>& query);

// Times an ordinary TCP connect (system resolver, not the tunnel), 4 s at most; -1 on failure
// and for an empty server.
boost::asio::awaitable<std::int64_t> connect_latency_ms(std::string server, std::uint16_t port);

// The `nodes` array of an object, or the body itself when it is an array, or nothing.
boost::json::array urltest_node_list(const boost::json::value& body);

// POST /urltest/stream: one line per finished test, streamed as they come.
boost::asio::awaitable<HttpResponse> urltest_stream_handler(boost::json::value body, bool tun,
                                                           UrlTestServices& services);

}  // namespace tessel::control
