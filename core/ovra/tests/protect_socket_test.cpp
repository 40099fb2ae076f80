#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/protect_socket.hpp"

namespace {

struct Fd {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ~Fd() { ::close(fd); }
};

TEST(ProtectSocket, SendBufferReadsBackInTheUnitsItWasSetIn) {
    for (int bytes : {65536, 1 << 20}) {
        Fd s;
        ASSERT_TRUE(platform::set_send_buffer(s.fd, bytes));
        auto got = platform::send_buffer_size(s.fd);
        ASSERT_TRUE(got) << got.error().text;
        int raw = 0;
        socklen_t len = sizeof raw;
        ASSERT_EQ(::getsockopt(s.fd, SOL_SOCKET, SO_SNDBUF, &raw, &len), 0);
        EXPECT_EQ(*got, raw / 2);
        if (::geteuid() == 0 || bytes == 65536) {
            EXPECT_EQ(*got, bytes);
        }
    }
}

TEST(ProtectSocket, BindingNeedsAnExistingInterface) {
    Fd s, t;
    EXPECT_TRUE(platform::bind_to_interface(s.fd, 1));
    auto bad = platform::bind_to_interface(t.fd, 999999);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "No such device (os error 19)");
    EXPECT_FALSE(platform::send_buffer_size(-1));
}

}  // namespace
