#pragma once
// The local proxies of system-proxy mode: an HTTP proxy (CONNECT and plain requests) and a
// SOCKS5 proxy, each on a loopback port. A listener caps its live connections at 1024 and its
// tunnel dials at 16; it waits for a connection permit before it accepts, so overload stays in
// the listening socket's backlog.
//
// Binding is a step of its own, so that start-up can stop on a taken port before it goes on;
// run_http_proxy and run_socks5_proxy bind and serve in one.

#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runtime/io_error.hpp"
#include "tessel/proxy/proxy_env.hpp"

namespace tessel::proxy {

inline constexpr std::size_t kDialPermits = 16;

// A listening socket on 127.0.0.1:`port` (0: chosen by the system), with SO_REUSEADDR and a
// backlog of 512. Socket, bind and listen failures end it at once; only a failed registration
// with the runtime is retried, 10 times 500 ms apart.
boost::asio::awaitable<Result<boost::asio::ip::tcp::acceptor>> bind_local_port(std::uint16_t port);

// Serve a bound listener until accepting fails for good; each connection runs as a task of its
// own on a strand of its own, and outlives the listener. `port` is the configured port, as the
// listening line names it.
boost::asio::awaitable<Status> serve_http_proxy(boost::asio::ip::tcp::acceptor listener, std::uint16_t port,
                                                ProxyEnv env);
boost::asio::awaitable<Status> serve_socks5_proxy(boost::asio::ip::tcp::acceptor listener, std::uint16_t port,
                                                  ProxyEnv env);

// bind_local_port, then serve; a bind failure ends them at once with its error.
boost::asio::awaitable<Status> run_http_proxy(ProxyEnv env, std::uint16_t port);
boost::asio::awaitable<Status> run_socks5_proxy(ProxyEnv env, std::uint16_t port);

}  // namespace tessel::proxy
