#pragma once
// The pieces of a target text ("host:port") that both address encodings share: the port
// number and the kind of host.

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

#include "runtime/io_error.hpp"

namespace tessel::anytls {

// Decimal digits with an optional leading "+", 0 to 65535; otherwise "bad port: <reason>".
Result<std::uint16_t> parse_target_port(std::string_view text);

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;
// A domain name is kept as written (no case folding, no conversion of non-ASCII names).
using TargetHost = std::variant<Ipv4Bytes, Ipv6Bytes, std::string_view>;

// A dotted-quad IPv4 address first, then an IPv6 address in text form, else a domain name.
TargetHost classify_host(std::string_view host);

}  // namespace tessel::anytls
