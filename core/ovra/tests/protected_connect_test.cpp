// The protected connect against a server reachable over two links of a client namespace:
//   client pa 10.201.1.1/24 <-> server sa 10.201.1.2/24
//   client pb 10.201.2.1/24 <-> server sb 10.201.2.2/24
// The server listens on port 7000 (open) and 7001 (SYNs dropped by nftables); nothing listens on
// 7002 (refused). 10.201.9.9 sits on the server's loopback, routed by the client over pa
// (metric 10) before pb (metric 20). 10.201.1.77 answers nobody: its connects fail once neighbour
// discovery gives up (about 600 ms with the shortened probe interval).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <optional>

#include "helpers.hpp"
#include "ovra/dialer.hpp"
#include "platform/net_config.hpp"
#include "runtime/runtime.hpp"

namespace tessel::ovra {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using testing_support::NetNs;
using tcp = boost::asio::ip::tcp;

constexpr unsigned short kOpen = 7000;
constexpr unsigned short kDropped = 7001;
constexpr unsigned short kRefused = 7002;

int listen_on_any(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1024) != 0)
        throw std::runtime_error("listen failed");
    return fd;
}

class ProtectedConnect : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!NetNs::available()) return;
        // The blocking pool's threads stay in the namespace of the thread that makes them.
        runtime::blocking_pool();
        client_.emplace(NetNs::create("cli"));
        server_.emplace(NetNs::create("srv"));
        client_->link(*server_, "pa", "10.201.1.1/24", "sa", "10.201.1.2/24");
        client_->link(*server_, "pb", "10.201.2.1/24", "sb", "10.201.2.2/24");
        server_->must({"ip", "addr", "add", "10.201.9.9/32", "dev", "lo"});
        // Answer neighbour requests only for the interface's own addresses, so that 10.201.1.2
        // cannot be reached through pb.
        server_->must({"sysctl", "-qw", "net.ipv4.conf.all.arp_ignore=1"});
        server_->must({"nft", "add table inet brl"});
        server_->must({"nft", "add chain inet brl input { type filter hook input priority 0; }"});
        server_->must({"nft", "add rule inet brl input tcp dport 7001 drop"});
        client_->must(
            {"ip", "route", "add", "10.201.9.9/32", "via", "10.201.1.2", "dev", "pa", "metric", "10"});
        client_->must(
            {"ip", "route", "add", "10.201.9.9/32", "via", "10.201.2.2", "dev", "pb", "metric", "20"});
        for (const char* dev : {"pa", "pb"}) {
            client_->must({"sysctl", "-qw", fmt::format("net.ipv4.neigh.{}.retrans_time_ms=200", dev)});
            // Answers from 10.201.9.9 come back over pb too, against the best route.
            client_->must({"sysctl", "-qw", fmt::format("net.ipv4.conf.{}.rp_filter=0", dev)});
        }
        client_->must({"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0"});

        listeners_ = inside(*server_, [] {
            return std::vector<int>{listen_on_any(kOpen), listen_on_any(kDropped)};
        });
        auto ids = inside(*client_, [] {
            auto nc = platform::NetConfig::open().value();
            return std::pair{nc.interface_index("pa").value(), nc.interface_index("pb").value()};
        });
        pa_ = ids.first;
        pb_ = ids.second;
        runtime_ = inside(*client_, [] { return std::make_unique<runtime::Runtime>(2); });
        // The reactor's own descriptors come with the first socket; open them before counting.
        run(connect_first_of(std::nullopt, "warm-up", {ep("10.201.1.2", kOpen)}));
    }

    static void TearDownTestSuite() {
        runtime_.reset();
        for (int fd : listeners_)
            ::close(fd);
        listeners_.clear();
        server_.reset();
        client_.reset();
    }

    void SetUp() override {
        if (!client_) GTEST_SKIP() << "needs root and network namespaces";
    }

    static Outcome run(boost::asio::awaitable<Result<tcp::socket>> op,
                       std::chrono::milliseconds limit = 10s) {
        return runtime_->block_on(observe(std::move(op), limit));
    }

    static inline std::optional<NetNs> client_;
    static inline std::optional<NetNs> server_;
    static inline std::vector<int> listeners_;
    static inline std::unique_ptr<runtime::Runtime> runtime_;
    static inline std::uint32_t pa_ = 0;
    static inline std::uint32_t pb_ = 0;
};

struct RaceCase {
    const char* name;
    tcp::endpoint primary;
    tcp::endpoint fallback;
    std::optional<tcp::endpoint> winner;  // empty: both fail
    std::string error;                    // when both fail
    ErrorKind kind = ErrorKind::Other;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
    // Widened where the case shows the fallback did not wait for it: only an early start (or
    // none) stays below it on a loaded machine.
    std::chrono::milliseconds fallback_delay = kFallbackDelay;
};

TEST_F(ProtectedConnect, RacesThePrimaryAgainstTheFallback) {
    const std::string refused = "Connection refused (os error 111)";
    const RaceCase cases[] = {
        {"primary connects, fallback never starts",
         ep("10.201.1.2", kOpen),
         ep("10.201.2.2", kDropped),
         ep("10.201.1.2", kOpen),
         "",
         {},
         0ms,
         4s,
         5s},
        {"refused primary starts the fallback at once",
         ep("10.201.1.2", kRefused),
         ep("10.201.2.2", kOpen),
         ep("10.201.2.2", kOpen),
         "",
         {},
         0ms,
         4s,
         5s},
        {"hanging primary starts the fallback after 300 ms",
         ep("10.201.1.2", kDropped),
         ep("10.201.2.2", kOpen),
         ep("10.201.2.2", kOpen),
         "",
         {},
         295ms,
         1500ms},
        {"both fail, primary first", ep("10.201.1.2", kRefused), ep("10.201.77.1", kOpen), std::nullopt,
         "protected connect T failed: primary=" + refused +
             ", fallback=Network is unreachable (os error 101)",
         ErrorKind::ConnectionRefused, 0ms, 4s, 5s},
        {"both fail, fallback first: the primary's error still leads", ep("10.201.1.77", kOpen),
         ep("10.201.2.2", kRefused), std::nullopt,
         "protected connect T failed: primary=No route to host (os error 113), fallback=" + refused,
         ErrorKind::Other, 300ms, 5000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = open_descriptors();
        auto o = run(connect_first_of(std::nullopt, "T", {c.primary, c.fallback}, c.fallback_delay));
        ASSERT_FALSE(o.timed_out);
        EXPECT_GE(o.elapsed, c.at_least);
        EXPECT_LT(o.elapsed, c.below);
        if (c.winner) {
            ASSERT_TRUE(o.connected()) << o.error->text;
            EXPECT_EQ(o.remote, *c.winner);
            // Only the winner's socket is left open.
            EXPECT_EQ(o.fds_while_open, before + 1);
        } else {
            ASSERT_TRUE(o.error);
            EXPECT_EQ(o.error->text, c.error);
            EXPECT_EQ(o.error->kind, c.kind);
        }
        EXPECT_EQ(open_descriptors(), before);
    }
}

TEST_F(ProtectedConnect, OneAddressGivesItsBareError) {
    auto o = run(resolve_and_connect("10.201.1.2:7002", InterfaceIndex{}));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->text, "Connection refused (os error 111)");
    EXPECT_EQ(o.error->kind, ErrorKind::ConnectionRefused);
}

TEST_F(ProtectedConnect, DroppingTheConnectClosesEverySocket) {
    struct Case {
        const char* name;
        std::chrono::milliseconds limit;
        std::vector<tcp::endpoint> addresses;
    };
    const Case cases[] = {
        {"one address", 200ms, {ep("10.201.1.2", kDropped)}},
        {"before the fallback started", 100ms, {ep("10.201.1.2", kDropped), ep("10.201.2.2", kDropped)}},
        {"both attempts pending", 600ms, {ep("10.201.1.2", kDropped), ep("10.201.2.2", kDropped)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = open_descriptors();
        auto o = run(connect_first_of(std::nullopt, "T", c.addresses), c.limit);
        EXPECT_TRUE(o.timed_out);
        EXPECT_EQ(open_descriptors(), before);
    }
}

TEST_F(ProtectedConnect, BindingSteersPastTheRoutingTable) {
    InterfaceIndex index;
    // Unbound, the routes decide: 10.201.9.9 goes out through pa.
    auto unbound = run(resolve_and_connect("10.201.9.9:7000", index));
    ASSERT_TRUE(unbound.connected()) << unbound.error->text;
    EXPECT_EQ(unbound.local.address().to_string(), "10.201.1.1");

    // Bound to pb, the socket leaves through pb although pa has the better route. The binding is
    // the index at the time of the call, not a later one.
    index.store(pb_);
    auto op = resolve_and_connect("10.201.9.9:7000", index);
    index.store(pa_);
    auto bound = run(std::move(op));
    ASSERT_TRUE(bound.connected()) << bound.error->text;
    EXPECT_EQ(bound.local.address().to_string(), "10.201.2.1");

    // An address that only pa reaches stays out of reach of a socket bound to pb.
    auto unreachable = run(connect_protected(pb_, ep("10.201.1.2", kOpen)));
    ASSERT_TRUE(unreachable.error);
    EXPECT_EQ(unreachable.error->text, "No route to host (os error 113)");
    auto reachable = run(connect_protected(pa_, ep("10.201.1.2", kOpen)));
    EXPECT_TRUE(reachable.connected());
}

}  // namespace
}  // namespace tessel::ovra
