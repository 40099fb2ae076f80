#pragma once
// The protected connect: every TCP connection a protocol client opens toward a node server.
// While the TUN adapter holds the default routes a socket that is not bound to the physical
// interface could be routed back into the engine, so these sockets are bound to it as soon as
// the TUN engine has found it. Two addresses of a server are raced 300 ms apart.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ovra/interface_index.hpp"
#include "runtime/io_error.hpp"

namespace tessel::ovra {

inline constexpr int kProtectSendBuffer = 4194304;
inline constexpr std::chrono::milliseconds kFallbackDelay{300};
inline constexpr std::size_t kMaxAddresses = 2;

// The physical interface for protected sockets; written only by the TUN engine, together with
// the direct sockets' index. 0 until a TUN engine has run: sockets follow the routing table.
extern InterfaceIndex PROTECT_IFINDEX;

// The interface one connect binds its sockets to; empty for none.
using Binding = std::optional<std::uint32_t>;

// Connects to `target` (host and port joined by a colon; the host an IPv4 literal or a name).
// The binding is read once, when the call is made. No time limit of its own: callers wrap it.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> resolve_and_connect(std::string target);
// The same with the binding taken from `ifindex` instead of PROTECT_IFINDEX.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> resolve_and_connect(
    std::string target, const InterfaceIndex& ifindex);

// The first two IPv4 addresses of a target, in the resolver's order. Blocks.
Result<std::vector<boost::asio::ip::tcp::endpoint>> resolve_ipv4(const std::string& target);

// One address: its connect, error unwrapped. Two: the primary, and the fallback
// `fallback_delay` later or as soon as the primary failed; when both fail,
// protected_connect_error. `target` only names the target in that error.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_first_of(
    Binding binding, std::string target, std::vector<boost::asio::ip::tcp::endpoint> addresses,
    std::chrono::milliseconds fallback_delay = kFallbackDelay);

// One protected socket to one IPv4 address: a 4 MiB send buffer asked for, bound to the
// interface when there is a binding (never connected unbound then).
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_protected(
    Binding binding, boost::asio::ip::tcp::endpoint address);

// "protected connect <target> failed: primary=<e1>, fallback=<e2>", of the primary's kind.
IoError protected_connect_error(std::string_view target, IoError primary, IoError fallback);

// A blocking-pool task that ended with a fault, as an error of kind other with its text.
IoError other_io_error(const std::exception& failure);

}  // namespace tessel::ovra
