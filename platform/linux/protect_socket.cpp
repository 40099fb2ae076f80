#include "platform/protect_socket.hpp"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform {

tessel::Status bind_to_interface(int fd, std::uint32_t ifindex) {
    const int value = static_cast<int>(ifindex);
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) != 0)
        return tessel::fail(tessel::IoError::from_errno(errno));
    // The kernel takes any index here and only fails later, at connect. Asking for the bound
    // device's name looks the index up in the socket's own namespace now.
    char name[IFNAMSIZ] = {};
    socklen_t len = sizeof name;
    if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0)
        return tessel::fail(tessel::IoError::from_errno(errno));
    return {};
}

tessel::Status set_send_buffer(int fd, int bytes) {
    // SO_SNDBUF is silently capped at net.core.wmem_max (often 208 KiB); the forced form is
    // not, but needs CAP_NET_ADMIN.
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) == 0) return {};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0)
        return tessel::fail(tessel::IoError::from_errno(errno));
    return {};
}

tessel::Result<int> send_buffer_size(int fd) {
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, &len) != 0)
        return tessel::fail(tessel::IoError::from_errno(errno));
    return value / 2;
}

}  // namespace platform
