#pragma once
// The kind of host a target name is, as the address encodings read it.

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

namespace tessel::anytls {

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;
// A domain name is kept as written (no case folding, no conversion of non-ASCII names).
using TargetHost = std::variant<Ipv4Bytes, Ipv6Bytes, std::string_view>;

// A dotted-quad IPv4 address first, then an IPv6 address in text form, else a domain name.
TargetHost classify_host(std::string_view host);

}  // namespace tessel::anytls
