#pragma once
// The client's side of a SOCKS5 conversation as the local SOCKS5 proxy reads it: the greeting
// and a CONNECT request, each parsed from whatever has arrived so far.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tessel {

struct Socks5Parse {
    enum class Status { Done, NeedMore, Error };
    Status status = Status::NeedMore;
    std::size_t size = 0;    // Done: bytes of the message
    std::string target;      // Done (request): host, colon, port
    std::string_view error;  // Error: "not SOCKS5", "bad SOCKS5 request", "short", "bad atyp"
};

// Version 5, a method count and that many methods; the methods offered are not looked at.
// `at_eof`: nothing more will arrive, so a message still incomplete is an error.
Socks5Parse parse_socks5_greeting(std::span<const std::uint8_t> bytes, bool at_eof);

// Version 5, command CONNECT, a reserved byte and an IPv4 (1), domain-name (3) or IPv6 (4)
// address with its port.
Socks5Parse parse_socks5_request(std::span<const std::uint8_t> bytes, bool at_eof);

// The sixteen bytes in the compressed form of RFC 5952, IPv4-mapped ones as ::ffff:a.b.c.d.
std::string ipv6_text(std::span<const std::uint8_t, 16> bytes);

}  // namespace tessel
