#pragma once
// The client's side of a SOCKS5 conversation as the local SOCKS5 proxy reads it: the greeting
// and a CONNECT request, each parsed from whatever has arrived so far.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/target.hpp"

namespace tessel::proxy {

struct Socks5Parse {
    enum class Status { Done, NeedMore, Error };
    Status status = Status::NeedMore;
    std::size_t size = 0;    // Done: bytes of the message
    std::optional<net::Target> target;  // Done (request)
    std::string target_text;            // Done (request): host, colon and decimal port as sent
    std::string_view error;  // Error: "not SOCKS5", "bad SOCKS5 request", "short", "bad atyp"
};

// Version 5, a method count and that many methods; the methods offered are not looked at.
// `at_eof`: nothing more will arrive, so a message still incomplete is an error.
Socks5Parse parse_socks5_greeting(std::span<const std::uint8_t> bytes, bool at_eof);

// Version 5, command CONNECT, a reserved byte and an IPv4 (1), domain-name (3) or IPv6 (4)
// address with its port. A name is read as UTF-8, each bad sequence replaced, and joined to its
// port as a target text that is then read as the HTTP listener reads one: a name in brackets is
// what they hold, a name that is an address literal is that address.
Socks5Parse parse_socks5_request(std::span<const std::uint8_t> bytes, bool at_eof);

}  // namespace tessel::proxy
