#pragma once
// The reading of a TUN connection's target text for the ovra2 dial. Stricter than the proxies'
// reading: the host must be an address literal or a well-formed domain name, and port 0 is
// refused, since no application connects to it.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/io_error.hpp"
#include "tessel/relay/http_request.hpp"

namespace tessel::tun {

struct TunDialTarget {
    // The host that was checked: white space trimmed, enclosing brackets removed; case and a
    // trailing dot kept.
    std::string host;
    std::uint16_t port = 0;
    Bytes initial;
};

// Splits at the last colon. Errors, all invalid input: "target missing port", "invalid target
// host", "bad target port" (also for port 0); the initial bytes go with the error.
Result<TunDialTarget> parse_dial_target(std::string_view target, Bytes initial);

}  // namespace tessel::tun
