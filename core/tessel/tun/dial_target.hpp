#pragma once
// The check of a TUN connection's target before an ovra2 dial. Stricter than the proxies': the
// host must be an address or a well-formed domain name, and port 0 is refused, since no
// application connects to it.

#include "net/target.hpp"
#include "runtime/io_error.hpp"

namespace tessel::tun {

// The target as it is dialled: a name trimmed of white space and of enclosing brackets, its
// case and a trailing dot kept. Errors, both invalid input and the host checked first:
// "invalid target host", "bad target port".
Result<net::Target> check_dial_target(const net::Target& target);

}  // namespace tessel::tun
