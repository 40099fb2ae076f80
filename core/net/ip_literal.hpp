#pragma once
// Address literals as a connection target writes its host: the one reading that the listeners,
// routing and the TUN dial share.

#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

namespace tessel::net {

// Four decimal numbers of one to three digits, each at most 255 and without a leading zero.
std::optional<boost::asio::ip::address_v4> parse_ipv4(std::string_view text);

// A complete literal: an IPv4 address as above, or an IPv6 address without brackets or zone.
std::optional<boost::asio::ip::address> parse_ip_literal(std::string_view host);

}  // namespace tessel::net
