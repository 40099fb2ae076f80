// The owner of a loopback socket as another account sees it: a normal user sees a root listener's
// account but not its process, and the answering side of one connection is told apart from every
// other socket on the port.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include <gtest/gtest.h>

#include "platform/tcp_owner.hpp"

namespace {

constexpr uid_t kOther = 65534;

int loopbackListener(std::uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) return -1;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

bool dropTo(uid_t uid) {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

platform::TcpEndpoint endpointOf(const sockaddr_in& a) {
    return platform::TcpEndpoint::ipv4(ntohl(a.sin_addr.s_addr), ntohs(a.sin_port));
}

// A child of another account that listens on loopback and holds what it accepts.
struct OtherListener {
    pid_t pid = -1;
    std::uint16_t port = 0;

    OtherListener() {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            std::uint16_t p = 0;
            const int fd = dropTo(kOther) ? loopbackListener(&p) : -1;
            (void)!::write(ready[1], &p, sizeof p);
            if (fd < 0) ::_exit(1);
            for (;;) (void)::accept(fd, nullptr, nullptr);  // held open until the test ends it
        }
        ::close(ready[1]);
        if (::read(ready[0], &port, sizeof port) != sizeof port) port = 0;
        ::close(ready[0]);
    }
    ~OtherListener() { end(); }
    void end() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

TEST(TcpOwner, ANormalUserSeesTheAccountOfARootListenerButNotItsProcess) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    std::uint16_t port = 0;
    const int fd = loopbackListener(&port);
    ASSERT_GE(fd, 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fd);  // only the root parent holds the listener
        if (!dropTo(kOther)) ::_exit(2);
        auto owner = platform::tcp_listener_owner(port);
        if (!owner) ::_exit(3);
        ::_exit(owner->uid == 0 && !owner->pid ? 0 : 4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fd);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: cannot drop rights, 3: no owner found, 4: wrong owner";
}

TEST(TcpOwner, TheServerSideOfAConnectionIsItsListenersAccount) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    OtherListener other;
    ASSERT_GT(other.port, 0);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(other.port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    len = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);

    auto server = platform::tcp_connection_server_owner(endpointOf(local), endpointOf(peer), true);
    ASSERT_TRUE(server.has_value()) << server.error().text;
    EXPECT_EQ(server->uid, kOther);
    // Accepted or still queued for the program: the process shows once it took the socket.
    if (server->pid) {
        EXPECT_EQ(*server->pid, static_cast<std::uint32_t>(other.pid));
    }
    EXPECT_FALSE(platform::tcp_connection_server_owner(endpointOf(local), endpointOf(peer), false)->pid);

    // Our own end of the same connection is not the one that answers.
    auto ours = platform::tcp_connection_server_owner(endpointOf(peer), endpointOf(local), true);
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(ours->uid, 0u);
    EXPECT_EQ(ours->pid, static_cast<std::uint32_t>(::getpid()));

    // Once the listener is gone its side of the connection can take nothing more.
    other.end();
    EXPECT_FALSE(platform::tcp_connection_server_owner(endpointOf(local), endpointOf(peer), false).has_value());
    ::close(fd);
}

}  // namespace
