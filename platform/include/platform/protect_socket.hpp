#pragma once
// Sockets that must leave through one interface whatever the routing table says (the physical
// interface while the TUN adapter holds the default routes), and their send buffer.

#include <cstdint>

#include "runtime/io_error.hpp"

namespace platform {

// Binds the socket to the interface with this index: its route lookups only see routes through
// that interface. Linux's IP_UNICAST_IF only steers datagrams, so this is SO_BINDTOIFINDEX.
tessel::Status bind_to_interface(int fd, std::uint32_t ifindex);

// Asks for a send buffer of `bytes`. A privileged process gets the size even above the
// system's cap; otherwise the kernel may give less (see send_buffer_size).
tessel::Status set_send_buffer(int fd, int bytes);

// The send buffer the socket has, in the units set_send_buffer takes. Linux reports twice the
// size it was asked for (half of it is its own bookkeeping), so the reported value is halved.
tessel::Result<int> send_buffer_size(int fd);

}  // namespace platform
