#pragma once
// Which IPv4 address texts are worth dialing; the texts are read as net::parse_ipv4 reads them.

#include <string_view>

namespace tessel::engine {

// An address worth dialing or handing out as a node address: the text, white space trimmed, is
// at most 15 characters and an IPv4 text, and not 0.0.0.0, 255.255.255.255, loopback (127/8),
// link-local (169.254/16), multicast (224/4) or inside 198.18.0.0/15, where fake answers live.
bool is_usable_ipv4(std::string_view text);

}  // namespace tessel::engine
