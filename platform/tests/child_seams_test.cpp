// The seams the app's core launcher relies on: a child that dies with its parent, and the owner
// of a listening loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/child_lifetime.hpp"
#include "platform/tcp_owner.hpp"

namespace {

// Gone, or a zombie nobody reaps yet (a container's first process may never reap).
bool gone(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, name, state;
    stat >> pidText >> name >> state;
    return state == "Z";
}

TEST(ChildLifetime, AGrandchildBoundToItsParentEndsWithIt) {
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        // The parent: starts a bound child, reports its pid, then waits to be killed.
        const pid_t child = ::fork();
        if (child == 0) {
            platform::end_with_parent();
            for (;;)
                ::pause();
        }
        (void)!::write(pipefd[1], &child, sizeof child);
        for (;;)
            ::pause();
    }
    pid_t child = 0;
    ASSERT_EQ(::read(pipefd[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the child's prctl
    EXPECT_FALSE(gone(child));
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
        // The grandchild is reparented and reaped by init; it only has to disappear.
        ended = gone(child);
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) ::kill(child, SIGKILL);
    EXPECT_TRUE(ended);
}

TEST(TcpOwner, TheListenerOnLoopbackIsThisProcess) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const auto port = ntohs(a.sin_port);

    auto owner = platform::tcp_listener_owner(port);
    ASSERT_TRUE(owner.has_value()) << owner.error().text;
    EXPECT_EQ(owner->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(owner->uid, static_cast<std::uint32_t>(::getuid()));
    ::close(fd);
    EXPECT_FALSE(platform::tcp_listener_owner(port).has_value());
}

}  // namespace
