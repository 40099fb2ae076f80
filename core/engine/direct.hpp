#pragma once
// Direct TCP connections of the TUN engine: sockets always bound to the physical interface,
// since the TUN adapter holds the default routes.

#include <chrono>
#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/target.hpp"
#include "ovra/dialer.hpp"
#include "ovra/interface_index.hpp"
#include "runtime/io_error.hpp"

namespace tessel::engine {

// The physical interface for direct sockets; written only by the TUN engine, together with
// the protected sockets' index and with the same value. 0 until a TUN engine has run.
extern ovra::InterfaceIndex DIRECT_IFINDEX;

// One IPv4 socket bound to interface `index` (non-zero), connected to `address`. No time
// limit of its own.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> direct_connect(
    boost::asio::ip::tcp::endpoint address, std::uint32_t index);

// "direct connect <target> failed: primary=<e1>, fallback=<e2>", of the primary's kind.
IoError direct_connect_error(std::string_view target, IoError primary, IoError fallback);

// The Direct path of a TUN connection through direct_connect, bound to the index read from
// DIRECT_IFINDEX when the call is made: an IPv4 target is its one address, a name goes to the
// resolver as text() and its first two IPv4 addresses are raced 300 ms apart. An IPv6 target has
// no IPv4 address to connect to ("DNS resolve failed for <target> (no IPv4)", not found).
// Refuses while the index is 0.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> direct_connect_host(net::Target target);
// The same with the index taken from `ifindex`, and the fallback `fallback_delay` after the primary.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> direct_connect_host(
    net::Target target, const ovra::InterfaceIndex& ifindex,
    std::chrono::milliseconds fallback_delay = ovra::kFallbackDelay);

}  // namespace tessel::engine
