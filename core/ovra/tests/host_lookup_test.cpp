/*
 * Tests literal parsing, name lookup, IPv4 resolution and the text of combined connect errors,
 * then real connects to names with several addresses. Those last tests need their own hosts file,
 * so NamedTargets starts this same program again inside a network namespace with an environment
 * flag set, and the NamedTargetsInside fixture skips its tests wherever the flag is absent. The
 * fixture listens on a loopback address and runs each connect to its end on its own runtime.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/io_context.hpp>

#include "helpers.hpp"
#include "ovra/dialer.hpp"
#include "ovra/host_lookup.hpp"
#include "runtime/runtime.hpp"

namespace tessel::ovra {
namespace {

using namespace testing;
using testing_support::NetNs;
using tcp = boost::asio::ip::tcp;

TEST(ParseSocketAddr, TakesOnlyWholeLiterals) {
    struct Case {
        const char* text;
        std::optional<const char*> address;  // empty: not a literal
        unsigned short port = 0;
    };
    // Some rows fail for a less visible reason. "[fd00::1]" splits at its last colon, inside the
    // brackets, leaving "1]" as the port. "fd00::1:443" has a good port, but a host without
    // brackets is only tried as IPv4.
    const Case cases[] = {
        {"203.0.113.7:443", "203.0.113.7", 443},
        {"0.0.0.0:0", "0.0.0.0", 0},
        {"1.2.3.4:65535", "1.2.3.4", 65535},
        {"[fd00::1]:443", "fd00::1", 443},
        {"[::ffff:1.2.3.4]:80", "::ffff:1.2.3.4", 80},
        {"1.2.3.4:65536", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1.2.3.4:", std::nullopt},
        {"1.2.3.4:+80", std::nullopt},
        {"1.2.3.4:8o", std::nullopt},
        {"01.2.3.4:80", std::nullopt},
        {"1.2.3:80", std::nullopt},
        {" 1.2.3.4:80", std::nullopt},
        {"fd00::1:443", std::nullopt},
        {"[fd00::1]", std::nullopt},
        {"example.com:443", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parse_socket_addr(c.text);
        if (!c.address) {
            // The streamed text is evaluated only when the expectation fails, which is when `got`
            // holds an endpoint to print.
            EXPECT_FALSE(got) << got->address().to_string();
            continue;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(got->address(), boost::asio::ip::make_address(*c.address));
        EXPECT_EQ(got->port(), c.port);
    }
}

TEST(ResolveIpv4, KeepsIpv4AndRejectsMalformedTargets) {
    struct Case {
        const char* target;
        std::vector<tcp::endpoint> addresses;
        ErrorKind kind = ErrorKind::Other;  // when no addresses
        const char* text = nullptr;         // checked when given
    };
    // A row with addresses expects success and exactly that list; a row without them expects an
    // error of its kind. "[fd00::1]:443" is a well-formed literal, so its error is NotFound, not
    // InvalidInput.
    const Case cases[] = {
        {"203.0.113.7:443", {ep("203.0.113.7", 443)}},
        {"localhost:8080", {ep("127.0.0.1", 8080)}},
        {"[fd00::1]:443", {}, ErrorKind::NotFound, "resolve [fd00::1]:443 failed (no IPv4)"},
        {"localhost", {}, ErrorKind::InvalidInput},
        {"localhost:http", {}, ErrorKind::InvalidInput},
        {"localhost:65536", {}, ErrorKind::InvalidInput},
        {"localhost:-1", {}, ErrorKind::InvalidInput},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto got = resolve_ipv4(c.target);
        if (!c.addresses.empty()) {
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(*got, c.addresses);
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, c.kind);
        if (c.text) {
            EXPECT_EQ(got.error().text, c.text);
        }
    }
}

// A name the listeners read never reaches the resolver as "[name]:port" text: a name with a
// colon is an IPv6 address with a numeric zone or nothing, and the port is the one given.
TEST(LookupName, TakesTheNameAndPortApart) {
    auto local = lookup_name("localhost", 8080);
    ASSERT_TRUE(local) << local.error().text;
    // localhost may also resolve to an IPv6 address, so only the IPv4 part is compared. With a
    // limit of 2, a second IPv4 entry would still show and fail the test.
    EXPECT_EQ(first_ipv4(*local, 2), std::vector<tcp::endpoint>{ep("127.0.0.1", 8080)});

    auto zoned = lookup_name("fe80::1%1", 80);
    ASSERT_TRUE(zoned) << zoned.error().text;
    ASSERT_EQ(zoned->size(), 1u);
    EXPECT_EQ(zoned->front().address().to_v6().scope_id(), 1u);
    EXPECT_EQ(zoned->front().port(), 80);

    // Each name holds a colon but is no IPv6 address with a numeric zone: the first has an
    // interface name as its zone, the second has too few groups, the third keeps its brackets. The
    // expected text is the resolver's own wording for an unknown name.
    for (const char* name : {"fe80::1%lo", "a:b", "[::1]"}) {
        auto refused = lookup_name(name, 80);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().text, "failed to lookup address information: Name or service not known")
            << name;
    }
}

TEST(ProtectedConnectError, NamesThePrimaryFirstWithItsKind) {
    // The two errors differ so that a swap would show: the kind must come from the first, while
    // both appear in the text. 110 and 111 are the Linux numbers of ETIMEDOUT and ECONNREFUSED.
    auto e = protected_connect_error("node.example:443", IoError::from_errno(ETIMEDOUT),
                                     IoError::from_errno(ECONNREFUSED));
    EXPECT_EQ(e.kind, ErrorKind::TimedOut);
    EXPECT_EQ(e.text,
              "protected connect node.example:443 failed: primary=Connection timed out (os error 110), "
              "fallback=Connection refused (os error 111)");
}

// Names with several addresses come from a hosts file that only a child process inside a
// namespace sees; NamedTargetsInside runs there.
constexpr const char* kInsideFlag = "BRENLOW_OVRA_NAMED_TARGETS";

TEST(NamedTargets, UseTheFirstTwoIpv4AddressesOnly) {
    if (!NetNs::available()) GTEST_SKIP() << "needs root and network namespaces";
    auto ns = NetNs::create("hosts");
    // The filter matches the fixture's tests but not this one, so the child starts no further
    // child. rerun_inside counts a skipped test as a failure, so a flag that did not reach the
    // child cannot pass unnoticed.
    auto child = rerun_inside(ns,
                              "127.0.0.2 three.test\n127.0.0.3 three.test\n127.0.0.4 three.test\n"
                              "fd00::5 mixed.test\n127.0.0.5 mixed.test\n",
                              "NamedTargetsInside.*", kInsideFlag);
    EXPECT_TRUE(child.passed) << child.output;
}

class NamedTargetsInside : public ::testing::Test {
  protected:
    // A skip in SetUp keeps the test body from running, so an ordinary run never looks up names
    // that its hosts file lacks.
    void SetUp() override {
        if (!std::getenv(kInsideFlag)) GTEST_SKIP() << "runs in the child of NamedTargets";
    }
    // A listener on `ip`, port chosen by the system.
    unsigned short listen_on(const char* ip) {
        // The acceptor is a member, so it goes on listening after this returns. Nothing calls
        // accept: the kernel completes connects from the backlog.
        listener_.open(tcp::v4());
        listener_.bind(ep(ip, 0));
        listener_.listen();
        return listener_.local_endpoint().port();
    }
    Outcome run(boost::asio::awaitable<Result<tcp::socket>> op) {
        return runtime_.block_on(observe(std::move(op)));
    }

    runtime::Runtime runtime_{2};
    // Declared before the acceptor, which uses it and must be destroyed first.
    boost::asio::io_context io_;
    tcp::acceptor listener_{io_};
};

TEST_F(NamedTargetsInside, ThreeAddresses) {
    auto addresses = resolve_ipv4("three.test:80");
    ASSERT_TRUE(addresses) << addresses.error().text;
    // The hosts file gives this name three addresses; the third must be missing and the other two
    // keep their order.
    EXPECT_EQ(*addresses, (std::vector<tcp::endpoint>{ep("127.0.0.2", 80), ep("127.0.0.3", 80)}));

    // Only the third address listens: it is never tried.
    const auto port = listen_on("127.0.0.4");
    const auto target = fmt::format("three.test:{}", port);
    auto o = run(resolve_and_connect(target, InterfaceIndex{}));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->text,
              fmt::format("protected connect {} failed: primary=Connection refused (os error 111), "
                          "fallback=Connection refused (os error 111)",
                          target));
}

TEST_F(NamedTargetsInside, Ipv6AndIpv4IsASingleAddressConnect) {
    // Refused without the combined text: the IPv6 address was never a fallback.
    auto refused = run(resolve_and_connect("mixed.test:9", InterfaceIndex{}));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->text, "Connection refused (os error 111)");

    // The refusal above does not show which address was tried; a listener on the IPv4 one and the
    // remote endpoint do.
    const auto port = listen_on("127.0.0.5");
    auto o = run(resolve_and_connect(fmt::format("mixed.test:{}", port), InterfaceIndex{}));
    ASSERT_TRUE(o.connected()) << o.error->text;
    EXPECT_EQ(o.remote, ep("127.0.0.5", port));
}

}  // namespace
}  // namespace tessel::ovra
