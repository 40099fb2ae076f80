#pragma once
// The local HTTP proxy's connections: CONNECT tunnels and plain requests. Each plain request is
// framed, so a client that reuses its connection for another host gets a new remote for it.

#include <boost/asio/awaitable.hpp>

#include "runtime/io_error.hpp"
#include "tessel/proxy/proxy_conn.hpp"

namespace tessel::proxy {

inline constexpr std::string_view kHttpConnected = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view kHttpBadRequest = "HTTP/1.1 400 Bad Request\r\n\r\n";
inline constexpr std::string_view kHttpForbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";
inline constexpr std::string_view kHttpBadGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";

// Serves one client connection to its end; the error that ended it, if any.
boost::asio::awaitable<Status> handle_http_proxy(ProxyConn& conn);

// The connection task: handle_http_proxy, its error logged, then the permit given back.
boost::asio::awaitable<void> http_proxy_conn_task(ProxyConn conn);

// Whether an error that ended a connection is only noise (resets, clients that went away).
bool is_http_proxy_noise(const IoError& e);

}  // namespace tessel::proxy
