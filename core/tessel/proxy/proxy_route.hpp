#pragma once
// From a connection target to a connection: whether the client's first bytes are worth
// sniffing, what the router says, and the Direct connect.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "engine/route_query.hpp"
#include "net/target.hpp"
#include "runtime/io_error.hpp"
#include "tessel/proxy/proxy_env.hpp"

namespace tessel::proxy {

struct HostPort {
    std::string host;
    std::uint16_t port = 0;  // 0: missing or not a number

    bool operator==(const HostPort&) const = default;
};

// Never fails. "[v6]:port" gives the address without brackets; otherwise the text is split at
// its last colon.
HostPort split_host_port(std::string_view target);

// A target text as the listeners read it (CONNECT, Host, a sniffed name): split as above, a
// host that is a complete address literal taken as that address, anything else as a name.
net::Target proxy_target(std::string_view target);

// The query the proxies put to the router for a target.
engine::RouteQuery proxy_route_query(const net::Target& target);

// Only IPv4 targets on the usual web ports, with a GeoIP set loaded and no recent run of failed
// sniffs, are worth it; every refusal is counted.
bool should_sniff_target(const ProxyEnv& env, const net::Target& target);

// A target that names a listener of this process is refused before the router is asked.
engine::RouteAction route_target(const ProxyEnv& env, const net::Target& target);

// An ordinary TCP connection to the target's IPv4 addresses, tried in the resolver's order; the
// last attempt's error when none connects. An IPv4 target is its one address, a name goes to the
// resolver with the port; IPv6 targets and names without an IPv4 address are refused as "IPv6
// disabled", targets that lead only to a listener of this process as such. No time limit of its
// own. `written`: the target as the request wrote it, which the refusal of a name without an IPv4
// address names (text() when empty).
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> resolve_direct_ipv4(const ProxyEnv& env,
                                                                                 net::Target target,
                                                                                 std::string written = {});

bool is_ipv6_disabled_error(const IoError& e);

// resolve_direct_ipv4 found only addresses of this process's own listeners for the target.
bool is_own_listener_error(const IoError& e);

// The start of resolve_direct_ipv4 for an IPv4 target with a port other than 0: its socket,
// connected already when the kernel finished the handshake within the call (as on loopback),
// else with the connect under way; `failed` when the kernel refused it at once. Nothing for any
// other target, or when no socket could be had.
struct DirectStart {
    boost::asio::ip::tcp::socket socket;
    bool connected = false;
    std::optional<IoError> failed;
};
std::optional<DirectStart> start_direct_ipv4(const net::Target& target, const boost::asio::any_io_executor& ex);

}  // namespace tessel::proxy
