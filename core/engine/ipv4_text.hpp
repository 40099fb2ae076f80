#pragma once
// IPv4 address texts as the configuration, the resolver and the dialers write them.

#include <optional>
#include <string_view>

#include "engine/ipv4.hpp"

namespace tessel::engine {

// Exactly four decimal numbers 0 to 255 joined by dots: no sign, no leading zero in a number of
// more than one digit, nothing before, between or after them.
std::optional<Ipv4> parse_ipv4_text(std::string_view text);

// An address worth dialing or handing out as a node address: the text, white space trimmed, is
// at most 15 characters and an IPv4 text, and not 0.0.0.0, 255.255.255.255, loopback (127/8),
// link-local (169.254/16), multicast (224/4) or inside 198.18.0.0/15, where fake answers live.
bool is_usable_ipv4(std::string_view text);

}  // namespace tessel::engine
