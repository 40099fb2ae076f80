#pragma once
// Who holds a TCP socket on this machine, from the system's table of TCP owners (on Windows the
// owning process of the extended TCP table; here /proc/net/tcp and tcp6, and the processes' open
// descriptors): so that the app hands secrets only to the listener it means. The table gives
// every socket's account to everyone; the owning process is only seen where the caller may look
// into it (a normal user cannot see a root process's descriptors).

#include <array>
#include <cstdint>
#include <optional>

#include "runtime/io_error.hpp"

namespace platform {

struct TcpListenerOwner {
    std::optional<std::uint32_t> pid;  // none when the process cannot be seen, or was not asked for
    std::uint32_t uid = 0;             // the account the socket belongs to
};

// One end of a TCP connection: an IPv6 address (IPv4 as ::ffff:a.b.c.d) and a port.
struct TcpEndpoint {
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;

    static TcpEndpoint ipv4(std::uint32_t host_order_address, std::uint16_t port);
    bool operator==(const TcpEndpoint&) const = default;
};

// The listener on 127.0.0.1:port (or on every address); NotFound when nothing listens.
tessel::Result<TcpListenerOwner> tcp_listener_owner(std::uint16_t port);

// The socket that answers a connection of ours: the server side of the connection whose local end
// is `local` and whose peer is `peer`, while it can still take what we send (established, or
// accepted by the kernel and waiting for the program). Bound to that very connection: no other
// socket can be swapped in between this check and what the connection carries. The process is
// looked for only with `with_process`. NotFound when no such socket is in the table.
tessel::Result<TcpListenerOwner> tcp_connection_server_owner(const TcpEndpoint& local, const TcpEndpoint& peer,
                                                             bool with_process);

}  // namespace platform
