#pragma once
// The host lookup: of a name and a port, and of a configured address text (host and port joined
// by a colon).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "runtime/io_error.hpp"

namespace tessel::ovra {

// A literal socket address: an IPv4 address in dotted decimal or an IPv6 address in brackets,
// a colon, and a decimal port from 0 to 65535. Anything else is not a literal.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text);

// Every address of the target in the resolver's order. A literal is taken as it is; otherwise
// the text is split at its last colon, the port must be decimal from 0 to 65535 (invalid input
// otherwise, as is a text without a colon), and the host goes to the system resolver, whose
// failure is returned as the error it reports. Blocks: run it on the blocking pool.
Result<std::vector<boost::asio::ip::tcp::endpoint>> lookup_host(const std::string& target);

// Every address of a name, with `port`, in the system resolver's order; its failure is returned
// as the error it reports. A name holding a colon is no name the resolver is asked for: an IPv6
// address with at most a numeric zone is that address, anything else is not found. Blocks: run
// it on the blocking pool.
Result<std::vector<boost::asio::ip::tcp::endpoint>> lookup_name(const std::string& name, std::uint16_t port);

// The first `limit` IPv4 addresses, in order, duplicates kept.
std::vector<boost::asio::ip::tcp::endpoint> first_ipv4(const std::vector<boost::asio::ip::tcp::endpoint>& all,
                                                       std::size_t limit);

}  // namespace tessel::ovra
