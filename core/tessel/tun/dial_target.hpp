#pragma once
// The check of a TUN connection's target before an ovra2 dial. Stricter than the proxies': the
// host must be an address or a well-formed domain name.

#include "net/target.hpp"
#include "runtime/io_error.hpp"

namespace tessel::tun {

// The check looks at a name trimmed of white space and of enclosing brackets; the target is
// dialled as it was read. Error: "invalid target host" (invalid input).
Status check_dial_target(const net::Target& target);

}  // namespace tessel::tun
