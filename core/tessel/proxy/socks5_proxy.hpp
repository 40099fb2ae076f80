#pragma once
// The local SOCKS5 proxy's connections: no authentication, CONNECT only, IPv4, domain-name and
// IPv6 targets.

#include <array>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "runtime/io_error.hpp"
#include "tessel/proxy/proxy_conn.hpp"

namespace tessel::proxy {

inline constexpr std::array<std::uint8_t, 2> kSocks5NoAuth = {5, 0};
inline constexpr std::array<std::uint8_t, 10> kSocks5Succeeded = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
inline constexpr std::array<std::uint8_t, 10> kSocks5NotAllowed = {5, 2, 0, 1, 0, 0, 0, 0, 0, 0};
inline constexpr std::array<std::uint8_t, 10> kSocks5HostUnreachable = {5, 4, 0, 1, 0, 0, 0, 0, 0, 0};

// Serves one client connection to its end; the error that ended it, if any.
boost::asio::awaitable<Status> handle_socks5(ProxyConn& conn);

// The connection task: handle_socks5, its error logged, then the permit given back.
boost::asio::awaitable<void> socks5_conn_handler(ProxyConn conn);

}  // namespace tessel::proxy
