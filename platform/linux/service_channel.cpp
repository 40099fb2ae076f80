/*
 * Carries short text messages over Unix sockets and turns them into words, numbers and service
 * statuses. One side calls listen_at and the other connect_to; both send with send_message and
 * wait with recv_message. A received text goes through words, and the pieces then through
 * parse_u32 or decode_status. The functions share no state, and the caller owns each descriptor it
 * gets back.
 */
#include "service_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace platform::svcchan {
namespace fs = std::filesystem;

namespace {

// Upper bound for one received message. The socket keeps message borders, so the part of a longer
// message beyond this size is discarded, not delivered by the next recv.
constexpr std::size_t kMaxMessage = 4096;

// Socket paths longer than sun_path are reached through an O_PATH handle of their folder.
struct SocketAddress {
    sockaddr_un addr{};
    socklen_t len = 0;
    // Must stay open until bind or connect has run, because the shortened path leads through this
    // descriptor. The destructor closes it afterwards.
    int dir_fd = -1;

    ~SocketAddress() {
        if (dir_fd >= 0) ::close(dir_fd);
    }
    bool set(const fs::path& path) {
        std::string p = path.string();
        // Equal length is already too long, since one byte must remain for the closing zero.
        if (p.size() >= sizeof addr.sun_path) {
            dir_fd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (dir_fd < 0) return false;
            p = fmt::format("/proc/self/fd/{}/{}", dir_fd, path.filename().string());
            if (p.size() >= sizeof addr.sun_path) {
                // Callers report failure as -errno, so a failure found here without a system call
                // has to set it.
                errno = ENAMETOOLONG;
                return false;
            }
        }
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, p.data(), p.size());
        len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size() + 1);
        return true;
    }
};

}  // namespace

bool send_message(int fd, std::string_view message) {
    for (;;) {
        ssize_t n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A SOCK_SEQPACKET message goes out whole or not at all, so there is no rest to send.
        // MSG_NOSIGNAL turns a closed peer into a false result where SIGPIPE could end the
        // process.
        return n == static_cast<ssize_t>(message.size());
    }
}

Recv recv_message(int fd, std::string& out, int timeout_ms) {
    // The deadline is fixed once, so retries do not extend the wait: with 500 ms and an
    // interruption after 200, the next poll gets about 300.
    std::int64_t deadline = timeout_ms < 0 ? -1 : monotonic_ms() + timeout_ms;
    for (;;) {
        int wait = -1;
        if (deadline >= 0) {
            std::int64_t left = deadline - monotonic_ms();
            if (left < 0) left = 0;
            wait = static_cast<int>(left);
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Recv::Error;
        if (r == 0) return Recv::Timeout;
        char buf[kMaxMessage];
        // Does not block even if the message is gone by now, for instance taken by another reader;
        // the loop then returns to poll, where the deadline still counts.
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return errno == ECONNRESET ? Recv::Eof : Recv::Error;
        if (n == 0) return Recv::Eof;
        out.assign(buf, static_cast<std::size_t>(n));
        return Recv::Message;
    }
}

std::vector<std::string_view> words(std::string_view message) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < message.size()) {
        while (i < message.size() && (message[i] == ' ' || message[i] == '\n'))
            ++i;
        std::size_t start = i;
        while (i < message.size() && message[i] != ' ' && message[i] != '\n')
            ++i;
        if (i > start) out.push_back(message.substr(start, i - start));
    }
    return out;
}

// The whole word must be a number: "12x", "-1", an empty word and 4294967296 are all refused.
// After a false result, out may still have changed, as "12x" leaves 12 in it.
bool parse_u32(std::string_view word, std::uint32_t& out) {
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
    return ec == std::errc{} && ptr == word.data() + word.size();
}

std::string encode_status(const ServiceStatus& s) {
    return fmt::format("{} {} {} {} {} {} {}", s.service_type, s.current_state, s.controls_accepted,
                       s.win32_exit_code, s.service_specific_exit_code, s.checkpoint, s.wait_hint);
}

bool decode_status(const std::vector<std::string_view>& w, std::size_t first, ServiceStatus& out) {
    // For "RESULT 0 <status>" first is 2, so at least nine words are needed; extra words are
    // ignored. If a later number is bad, the fields before it are already overwritten.
    if (w.size() < first + 7) return false;
    std::uint32_t* fields[] = {&out.service_type,
                               &out.current_state,
                               &out.controls_accepted,
                               &out.win32_exit_code,
                               &out.service_specific_exit_code,
                               &out.checkpoint,
                               &out.wait_hint};
    for (std::size_t i = 0; i < 7; ++i)
        if (!parse_u32(w[first + i], *fields[i])) return false;
    return true;
}

int listen_at(const fs::path& path) {
    SocketAddress a;
    if (!a.set(path)) return -errno;
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    ::unlink(path.c_str());
    // Bind fails if the path exists, so the old file has to be unlinked first.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a.addr), a.len) != 0 || ::listen(fd, 16) != 0) {
        int err = errno;
        ::close(fd);
        return -err;
    }
    return fd;
}

int connect_to(const fs::path& path) {
    SocketAddress a;
    if (!a.set(path)) return -errno;
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    for (;;) {
        // A retry after an interrupted connect may find the connection already made, and EISCONN
        // then means success.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a.addr), a.len) == 0 || errno == EISCONN) return fd;
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return -err;
    }
}

long peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
    return static_cast<long>(cred.uid);
}

// Counts from an arbitrary start and does not follow changes to the wall clock, so values are only
// good for differences.
std::int64_t monotonic_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace platform::svcchan
