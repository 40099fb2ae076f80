#pragma once
// Who holds a listening TCP port on loopback, from the system's table of TCP owners (on Windows
// the owning process of the extended TCP table; here /proc/net/tcp and the processes' open
// descriptors): so that the app hands secrets only to the listener it means.

#include <cstdint>

#include "runtime/io_error.hpp"

namespace platform {

struct TcpListenerOwner {
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;  // the account the listening socket belongs to
};

// The listener on 127.0.0.1:port (or on every address); NotFound when nothing listens or the
// owning process cannot be seen.
tessel::Result<TcpListenerOwner> tcp_listener_owner(std::uint16_t port);

}  // namespace platform
