// The protected connect on the loopback interface: what it logs, and the targets it refuses
// before any socket exists.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "helpers.hpp"
#include "ovra/dialer.hpp"
#include "runtime/runtime.hpp"

namespace tessel::ovra {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using tcp = boost::asio::ip::tcp;

class LoopbackConnect : public ::testing::Test {
  protected:
    void SetUp() override {
        listener_.open(tcp::v4());
        listener_.bind(ep("127.0.0.1", 0));
        listener_.listen();
        listener_.non_blocking(true);
        port_ = listener_.local_endpoint().port();
        target_ = fmt::format("127.0.0.1:{}", port_);
    }

    Outcome run(boost::asio::awaitable<Result<tcp::socket>> op) {
        return runtime_.block_on(observe(std::move(op)));
    }

    bool listener_saw_a_connection() {
        boost::system::error_code ec;
        auto s = listener_.accept(ec);
        return !ec;
    }

    static std::vector<std::string> lines(const std::string& needle) {
        return LogCapture::lines_with(needle);
    }

    runtime::Runtime runtime_{2};
    boost::asio::io_context io_;
    tcp::acceptor listener_{io_};
    unsigned short port_ = 0;
    std::string target_;
};

TEST_F(LoopbackConnect, ReportsTheSendBufferAndSetsNoBindingWithoutAnIndex) {
    if (!LogCapture::active()) GTEST_SKIP() << "another log subscriber was installed first";
    const auto bind_lines = lines("IP_UNICAST_IF").size();
    // The process-wide index is 0 until a TUN engine ran.
    auto o = run(resolve_and_connect(target_));
    ASSERT_TRUE(o.connected()) << o.error->text;
    const auto addr = fmt::format("addr={}", target_);
    const auto reported = lines(addr);
    ASSERT_EQ(reported.size(), 1u);
    // The kernel reports twice what it keeps; what counts is the half, which is what was asked.
    const auto expected = fmt::format("[Protect/Win] SO_SNDBUF requested=4194304 actual=4194304 {}", addr);
    if (::geteuid() == 0) {
        EXPECT_TRUE(reported[0].ends_with(" DEBUG " + expected)) << reported[0];
    } else {
        EXPECT_NE(reported[0].find("[Protect/Win] SO_SNDBUF requested=4194304 actual="), std::string::npos);
    }
    EXPECT_EQ(lines("IP_UNICAST_IF").size(), bind_lines);
}

TEST_F(LoopbackConnect, BindsToAKnownInterfaceAndRefusesAnUnknownOne) {
    if (!LogCapture::active()) GTEST_SKIP() << "another log subscriber was installed first";
    const auto bind_lines = lines("IP_UNICAST_IF").size();
    InterfaceIndex index;
    index.store(1);  // loopback
    auto bound = run(resolve_and_connect(target_, index));
    ASSERT_TRUE(bound.connected()) << bound.error->text;
    EXPECT_EQ(lines("IP_UNICAST_IF").size(), bind_lines);
    ASSERT_TRUE(listener_saw_a_connection());

    index.store(999999);
    auto rejected = run(resolve_and_connect(target_, index));
    ASSERT_TRUE(rejected.error);
    EXPECT_EQ(rejected.error->text, "No such device (os error 19)");
    const auto warned = lines("[Protect/Win] IP_UNICAST_IF(");
    ASSERT_EQ(warned.size(), bind_lines + 1);
    EXPECT_TRUE(warned.back().ends_with(
        " WARN [Protect/Win] IP_UNICAST_IF(999999) failed: No such device (os error 19)"))
        << warned.back();
    // An unbound socket is never connected in its place.
    EXPECT_FALSE(listener_saw_a_connection());
}

TEST_F(LoopbackConnect, ResolvesNamesAndRefusesIpv6Targets) {
    auto named = run(resolve_and_connect(fmt::format("localhost:{}", port_), InterfaceIndex{}));
    ASSERT_TRUE(named.connected()) << named.error->text;
    EXPECT_EQ(named.remote, ep("127.0.0.1", port_));

    const auto before = open_descriptors();
    auto v6 = run(resolve_and_connect("[fd00::1]:443", InterfaceIndex{}));
    ASSERT_TRUE(v6.error);
    EXPECT_EQ(v6.error->kind, ErrorKind::NotFound);
    EXPECT_EQ(v6.error->text, "resolve [fd00::1]:443 failed (no IPv4)");
    EXPECT_EQ(open_descriptors(), before);

    auto bad_port = run(resolve_and_connect("localhost:http", InterfaceIndex{}));
    ASSERT_TRUE(bad_port.error);
    EXPECT_EQ(bad_port.error->kind, ErrorKind::InvalidInput);
}

}  // namespace
}  // namespace tessel::ovra
