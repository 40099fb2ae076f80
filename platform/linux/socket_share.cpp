/*
 * Makes a second descriptor for the same open socket, closed on exec.
 */
#include "platform/socket_share.hpp"

#include <fcntl.h>

namespace platform {

std::optional<int> duplicate_socket(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::nullopt;
    return copy;
}

}  // namespace platform
