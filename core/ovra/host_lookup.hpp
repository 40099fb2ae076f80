#pragma once
// The host lookup for target texts (host and port joined by a colon).

#include <cstddef>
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

// The first `limit` IPv4 addresses, in order, duplicates kept.
std::vector<boost::asio::ip::tcp::endpoint> first_ipv4(const std::vector<boost::asio::ip::tcp::endpoint>& all,
                                                       std::size_t limit);

}  // namespace tessel::ovra
