#pragma once
// A second handle to an open socket, so that another worker's event loop can wait on it as
// well. The socket itself stays open until its last handle is closed.

#include <optional>

namespace platform {

// A new handle to the socket `fd`, not inherited by child processes; nothing when the process
// has no handle left to give.
std::optional<int> duplicate_socket(int fd);

}  // namespace platform
