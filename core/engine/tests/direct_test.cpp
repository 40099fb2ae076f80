/*
 * Drives the direct connect coroutines against real loopback sockets and checks where they land,
 * how they fail and what they log. A test opens the fixture's listener, passes the coroutine to
 * run, and gets back an Outcome that tells success, error and timeout apart. Log checks read a
 * capture shared by the whole process, so they search by port or compare counts before and after.
 * The cases with two addresses per name run in a second copy of this binary, started inside a
 * network namespace with its own hosts file.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "engine/direct.hpp"
#include "support/log_capture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace tessel::engine {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;
using testing_support::LogCapture;
using testing_support::NetNs;

// Linux gives the loopback device index 1 in each network namespace, so the value also holds in
// the child process.
constexpr std::uint32_t kLoopback = 1;

tcp::endpoint ep(const char* ip, unsigned short port) {
    return {boost::asio::ip::make_address_v4(ip), port};
}

net::Target at(const char* ip, unsigned short port) {
    return net::Target::of(ep(ip, port));
}

// A captured line without its line feed.
std::string line(std::string s) {
    // Emptiness is tested first, since back() on an empty string is undefined.
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// The directory iterator holds a descriptor itself, so the count is one too high each time. Only
// the difference between two calls means anything.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// At most one of timed_out and error is set. On success neither is, and remote holds the peer
// address.
struct Outcome {
    bool timed_out = false;
    // Empty after a timeout as well as after success, so a test for success has to look at
    // timed_out too.
    std::optional<IoError> error;
    tcp::endpoint remote;
    std::chrono::milliseconds elapsed{0};
};

// Folds two layers of result into one Outcome: the outer layer is empty when the limit passed, the
// inner one holds the socket or the connect's error.
boost::asio::awaitable<Outcome> observe(boost::asio::awaitable<Result<tcp::socket>> op,
                                        std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    auto limited = runtime::with_timeout(std::move(op), limit);
    auto r = co_await std::move(limited);
    Outcome o;
    o.elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The outer layer must be tested before *r is read, because after a timeout there is no inner
    // result.
    if (!r)
        o.timed_out = true;
    else if (!*r)
        o.error = r->error();
    else
        o.remote = (*r)->remote_endpoint();
    // The connected socket stays in r and closes with this frame, so a test receives the peer's
    // address but no open connection.
    co_return o;
}

// The connects run on runtime_, while the listener is used only through synchronous calls, so
// nothing has to run io_.
class DirectConnect : public ::testing::Test {
  protected:
    // Binds port 0 so that the kernel picks a free port, then returns that port. Call it once per
    // test, since opening an acceptor that is already open throws.
    unsigned short listen_on(const char* ip, int backlog = 64) {
        listener_.open(tcp::v4());
        listener_.bind(ep(ip, 0));
        listener_.listen(backlog);
        // Lets listener_saw_a_connection return at once when the queue is empty instead of
        // blocking the test.
        listener_.non_blocking(true);
        return listener_.local_endpoint().port();
    }
    // A port on 127.0.0.1 that nobody listens on.
    unsigned short closed_port() {
        // The port is read while the acceptor still holds it. The acceptor closes on return, so a
        // connect to the port is then refused.
        tcp::acceptor a(io_, ep("127.0.0.1", 0));
        return a.local_endpoint().port();
    }
    // Takes one waiting connection off the queue and drops it, so a second call reports the next
    // one. An empty queue gives an error and thus false.
    bool listener_saw_a_connection() {
        boost::system::error_code ec;
        auto s = listener_.accept(ec);
        return !ec;
    }
    // Blocks the test thread until the coroutine ends or the limit passes, so a connect that hangs
    // shows up as timed_out.
    Outcome run(boost::asio::awaitable<Result<tcp::socket>> op, std::chrono::milliseconds limit = 10s) {
        return runtime_.block_on(observe(std::move(op), limit));
    }

    runtime::Runtime runtime_{2};
    // Must stay above listener_, which is built on it and has to be destroyed first.
    boost::asio::io_context io_;
    tcp::acceptor listener_{io_};
};

TEST_F(DirectConnect, LogsOneLineForAConnectAndNoneForARefusal) {
    if (!LogCapture::active()) GTEST_SKIP() << "another log subscriber was installed first";
    const auto port = listen_on("127.0.0.1");
    auto ok = run(direct_connect(ep("127.0.0.1", port), kLoopback));
    ASSERT_FALSE(ok.error || ok.timed_out);
    // The space after the port keeps port 4000 from also matching a line about port 40001.
    const auto connected = LogCapture::lines_with(fmt::format("[Direct] connected to 127.0.0.1:{} ", port));
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_TRUE(
        line(connected[0]).ends_with(fmt::format(" DEBUG [Direct] connected to 127.0.0.1:{} via if#1", port)))
        << connected[0];

    const auto refused_port = closed_port();
    auto refused = run(direct_connect(ep("127.0.0.1", refused_port), kLoopback));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->kind, ErrorKind::ConnectionRefused);
    EXPECT_EQ(refused.error->text, "Connection refused (os error 111)");
    // Searches for the bare address, so a line of any wording about the refused port would fail
    // the test.
    EXPECT_TRUE(LogCapture::lines_with(fmt::format("127.0.0.1:{}", refused_port)).empty());
}

TEST_F(DirectConnect, AnUnknownInterfaceIsRefusedBeforeAnyConnect) {
    if (!LogCapture::active()) GTEST_SKIP() << "another log subscriber was installed first";
    const auto port = listen_on("127.0.0.1");
    // Earlier tests in the process may have logged the same warning, so only the growth by one
    // counts.
    const auto warned_before = LogCapture::lines_with("[Direct] IP_UNICAST_IF failed").size();
    auto o = run(direct_connect(ep("127.0.0.1", port), 999999));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->text, "No such device (os error 19)");
    const auto warned = LogCapture::lines_with("[Direct] IP_UNICAST_IF failed");
    ASSERT_EQ(warned.size(), warned_before + 1);
    EXPECT_TRUE(
        line(warned.back()).ends_with(" WARN [Direct] IP_UNICAST_IF failed: No such device (os error 19)"))
        << warned.back();
    // The listener was ready to accept, so an empty queue shows that the error came before any
    // handshake.
    EXPECT_FALSE(listener_saw_a_connection());
    EXPECT_TRUE(LogCapture::lines_with(fmt::format("[Direct] connected to 127.0.0.1:{} ", port)).empty());
}

TEST_F(DirectConnect, DroppingAPendingConnectClosesItsSocket) {
    // A listener whose queue is full drops further handshakes, so the next connect hangs.
    const auto port = listen_on("127.0.0.1", 0);
    // On Linux a backlog of 0 still admits one connection, and this one takes that place.
    tcp::socket filler(io_);
    filler.connect(ep("127.0.0.1", port));
    run(direct_connect(ep("127.0.0.1", port), kLoopback), 200ms);  // reactor descriptors exist from here on

    // Counted after the warm-up connect, so that descriptors opened once by the runtime don't look
    // like a leak.
    const auto before = open_descriptors();
    auto o = run(direct_connect(ep("127.0.0.1", port), kLoopback), 200ms);
    // The timeout proves that the connect was still pending when it was dropped; otherwise the
    // descriptor count would show nothing about cancelling.
    EXPECT_TRUE(o.timed_out);
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(DirectConnect, HostTargets) {
    ovra::InterfaceIndex index;
    // Index 0 means unset and is refused up front: the error is NotFound, not the refusal a
    // connect to a closed port would give.
    auto unset = run(direct_connect_host(at("127.0.0.1", 9), index));
    ASSERT_TRUE(unset.error);
    EXPECT_EQ(unset.error->kind, ErrorKind::NotFound);
    EXPECT_EQ(unset.error->text, "no physical interface index set, cannot direct connect");
    // The process-wide index is 0 until a TUN engine ran.
    auto global = run(direct_connect_host(at("127.0.0.1", 9)));
    ASSERT_TRUE(global.error);
    EXPECT_EQ(global.error->text, "no physical interface index set, cannot direct connect");

    index.store(kLoopback);
    // With the index set the call gets as far as resolving. An IPv6 literal yields no IPv4
    // address, and the message puts it in brackets before the port.
    auto v6 = run(direct_connect_host(net::Target::named("::1", 80), index));
    ASSERT_TRUE(v6.error);
    EXPECT_EQ(v6.error->kind, ErrorKind::NotFound);
    EXPECT_EQ(v6.error->text, "DNS resolve failed for [::1]:80 (no IPv4)");

    const auto port = listen_on("127.0.0.1");
    auto named = run(direct_connect_host(net::Target::named("localhost", port), index));
    ASSERT_FALSE(named.error || named.timed_out);
    EXPECT_EQ(named.remote, ep("127.0.0.1", port));
    auto address = run(direct_connect_host(at("127.0.0.1", port), index));
    ASSERT_FALSE(address.error || address.timed_out);
    EXPECT_EQ(address.remote, ep("127.0.0.1", port));
}

// The two causes differ on purpose: the kind is Other, not the ConnectionRefused that the
// fallback's error carries.
TEST(DirectConnectError, NamesThePrimaryFirstWithItsKind) {
    auto e = direct_connect_error("example.org:80", IoError::from_errno(EHOSTUNREACH),
                                  IoError::from_errno(ECONNREFUSED));
    EXPECT_EQ(e.kind, ErrorKind::Other);
    EXPECT_EQ(e.text,
              "direct connect example.org:80 failed: primary=No route to host (os error 113), "
              "fallback=Connection refused (os error 111)");
}

// A name with two addresses comes from a hosts file that only a child process inside a
// namespace sees (`ip netns exec` mounts /etc/netns/<name>/ over /etc/); DirectTwoAddresses
// runs there.
constexpr const char* kInsideFlag = "BRENLOW_ENGINE_DIRECT_NAMES";

TEST(DirectHostNames, RaceTheFirstTwoAddresses) {
    if (!NetNs::available()) GTEST_SKIP() << "needs root and network namespaces";
    auto ns = NetNs::create("direct");
    const auto dir = std::filesystem::path("/etc/netns") / ns.name();
    std::filesystem::create_directories(dir);
    // Removes the directory on each way out of the test, including a failed ASSERT, which returns
    // early. The error_code overload keeps the destructor from throwing over a failed removal.
    struct RemoveDir {
        std::filesystem::path p;
        ~RemoveDir() {
            std::error_code ec;
            std::filesystem::remove_all(p, ec);
        }
    } cleanup{dir};
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the child starts.
    std::ofstream(dir / "hosts") << "127.0.0.2 two.test\n127.0.0.3 two.test\n";

    testing_support::Process::Options opts;
    opts.env[kInsideFlag] = "1";
    auto child = ns.spawn(
        {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=DirectTwoAddresses.*"},
        opts);
    auto status = child.wait(120s);
    const auto output = child.out() + child.err();
    ASSERT_TRUE(status && status->exited) << output;
    EXPECT_EQ(status->code, 0) << output;
    // An exit code of 0 is not enough: gtest also returns 0 when the filter matches no test or
    // when each test skips itself.
    EXPECT_NE(output.find("[       OK ] "), std::string::npos) << output;
    EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
}

class DirectTwoAddresses : public DirectConnect {
  protected:
    // A skip in SetUp keeps the test body from running, so in the parent process these tests never
    // look up two.test.
    void SetUp() override {
        if (!std::getenv(kInsideFlag)) GTEST_SKIP() << "runs in the child of DirectHostNames";
        index_.store(kLoopback);
    }
    ovra::InterfaceIndex index_;
};

TEST_F(DirectTwoAddresses, RefusedPrimaryFallsBackAtOnce) {
    // A fallback delay no loaded machine outlasts: only an early start beats it.
    const auto port = listen_on("127.0.0.3");
    auto o = run(direct_connect_host(net::Target::named("two.test", port), index_, 5s));
    ASSERT_FALSE(o.error || o.timed_out) << o.error->text;
    EXPECT_EQ(o.remote, ep("127.0.0.3", port));
    EXPECT_LT(o.elapsed, 4s);
}

TEST_F(DirectTwoAddresses, BothRefused) {
    // Nobody listens on port 9 at either address, so both attempts fail and the error has to name
    // both.
    auto o = run(direct_connect_host(net::Target::named("two.test", 9), index_));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->kind, ErrorKind::ConnectionRefused);
    EXPECT_EQ(o.error->text,
              "direct connect two.test:9 failed: primary=Connection refused (os error 111), "
              "fallback=Connection refused (os error 111)");
}

}  // namespace
}  // namespace tessel::engine
