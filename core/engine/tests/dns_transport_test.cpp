// The two upstream transports against peers inside a fresh namespace with only loopback.
#include <gtest/gtest.h>

#include <net/if.h>

#include "dns_test_support.hpp"
#include "engine/dns_upstream.hpp"
#include "engine/doh.hpp"
#include "support/log_capture.hpp"

namespace tessel::engine {
namespace {

using namespace testing;
using testing_support::NetNs;

// Linux numbers its interfaces from 1, so 0 is free to mean that the socket is not bound to an
// interface.
constexpr std::uint32_t kNoInterface = 0;

// Each test gets a namespace of its own, which is why several of them can use the same ports, such
// as 5301 and 8443, without clashing.
class DnsTransport : public ::testing::Test {
  protected:
    void SetUp() override {
        // The skip leaves SetUp before ns_ is filled. GoogleTest then does not run the test body,
        // so ns() does not dereference an empty optional.
        if (!NetNs::available()) GTEST_SKIP() << "needs root and network namespaces";
        ns_.emplace(NetNs::create("dnsx"));
    }
    const NetNs& ns() const { return *ns_; }
    std::optional<NetNs> ns_;
};

// A UDP "server" on 127.0.0.1:<port> that answers the first query with the given datagrams,
// each sent from the server socket unless `from_other` is set.
struct Scripted {
    Bytes datagram;
    bool from_other = false;
};
// Serves one query and ends. The lambda copies the script and both descriptors, so the caller must
// join the thread before closing the sockets. At least one query has to be sent first, as the
// receive has no time-out and join would wait for it.
std::thread scripted_server(int fd, int other_fd, std::function<std::vector<Scripted>(const Bytes&)> script) {
    return std::thread([=] {
        std::uint8_t buf[512];
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
        if (n <= 0) return;
        for (const auto& s : script(Bytes(buf, buf + n))) {
            ::sendto(s.from_other ? other_fd : fd, s.datagram.data(), s.datagram.size(), 0,
                     reinterpret_cast<sockaddr*>(&peer), len);
            // The pause spaces the datagrams out, so that the client meets them one by one in
            // script order.
            std::this_thread::sleep_for(10ms);
        }
    });
}

// Call this inside the namespace: a socket belongs to the network namespace of the thread that
// creates it and stays there when the server thread uses it.
int udp_socket_on(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    return fd;
}

TEST_F(DnsTransport, UdpIgnoresDatagramsNotMeantForTheQueryAndTakesTheRightOne) {
    inside(ns(), [&] {
        const int server = udp_socket_on(5310);
        const int other = udp_socket_on(5311);
        // Each decoy breaks one rule and carries an address of its own, so a wrong result shows
        // which check let it through. The third one copies the query's ID from its first two
        // bytes, high byte first (0x12 0x34 gives 0x1234), and so differs in the question alone.
        auto t = scripted_server(server, other, [](const Bytes& q) {
            return std::vector<Scripted>{
                {reply_for(q, {"192.0.2.66"}), true},                   // another source port
                {reply_for(q, {"192.0.2.67"}, 0x8180, 0x4242), false},  // another ID
                {reply_for(query_for("other.test", static_cast<std::uint16_t>((q[0] << 8) | q[1])),
                           {"192.0.2.68"}),
                 false},  // another question
                {reply_for(q, {"192.0.2.99"}), false},
            };
        });
        const auto q = *build_dns_query("a.test");
        const auto r = udp_dns_query(q, "127.0.0.1:5310", 2000ms, kNoInterface);
        t.join();
        ::close(server);
        ::close(other);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->addresses, std::vector<Ipv4>{boost::asio::ip::make_address_v4("192.0.2.99")});
    });
}

TEST_F(DnsTransport, UdpEndsAtOnceOnADenialAndFailsOversizedReplies) {
    inside(ns(), [&] {
        const int server = udp_socket_on(5312);
        // The low four bits of 0x8183 are response code 3, "no such name". That reply is final:
        // the good answer sent 10 ms later must not replace it.
        auto t = scripted_server(server, server, [](const Bytes& q) {
            return std::vector<Scripted>{{reply_for(q, {}, 0x8183)}, {reply_for(q, {"192.0.2.1"})}};
        });
        const auto start = std::chrono::steady_clock::now();
        const auto r = udp_dns_query(*build_dns_query("gone.test"), "127.0.0.1:5312", 2000ms, kNoInterface);
        // Well under the 2000 ms limit, which shows that the denial ended the wait and not the
        // time-out.
        EXPECT_LT(elapsed_since(start), 1500ms);
        t.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), UpstreamFailure::NoSuchName);

        // The first server thread has been joined, so this one is the sole reader of the socket.
        // The reply comes to 12 + 14 + 640 = 666 bytes, more than the 512 that plain DNS over UDP
        // allows.
        auto big = scripted_server(server, server, [](const Bytes& q) {
            std::vector<std::string> many(40, "192.0.2.1");  // 12 + question + 40 * 16 bytes
            return std::vector<Scripted>{{reply_for(q, many)}};
        });
        const auto oversized =
            udp_dns_query(*build_dns_query("big.test"), "127.0.0.1:5312", 1000ms, kNoInterface);
        big.join();
        ::close(server);
        ASSERT_FALSE(oversized);
        EXPECT_EQ(oversized.error(), UpstreamFailure::Failed);
    });
}

TEST_F(DnsTransport, UdpAgainstDnsmasqAndItsBinding) {
    Dnsmasq dnsmasq(ns(), 5301, {"/a.test/192.0.2.10"});
    const auto peer = NetNs::create("dnsp");
    // The pair gives the namespace a second working interface whose other end lies in the peer
    // namespace, away from dnsmasq on loopback.
    ns().link(peer, "veth0", "10.9.0.1/24", "veth1", "10.9.0.2/24");
    inside(ns(), [&] {
        const auto q = *build_dns_query("a.test");
        const auto lo = if_nametoindex("lo");
        const auto veth = if_nametoindex("veth0");
        // An index of 0 would mean "not bound", and the query over veth0 below would then reach
        // the server.
        ASSERT_NE(veth, 0u);

        for (std::uint32_t index : {kNoInterface, lo}) {
            const auto r = udp_dns_query(q, dnsmasq.server(), 1000ms, index);
            ASSERT_TRUE(r) << index;
            EXPECT_EQ(r->addresses, std::vector<Ipv4>{boost::asio::ip::make_address_v4("192.0.2.10")});
            EXPECT_TRUE(r->ttl_known);
        }
        // Bound to an interface that does not lead to the server: the query never arrives.
        const auto before = dnsmasq.queries_for("a.test");
        // The failure alone could also be a lost reply; the unchanged query count shows that
        // nothing reached dnsmasq.
        EXPECT_FALSE(udp_dns_query(q, dnsmasq.server(), 300ms, veth));
        EXPECT_EQ(dnsmasq.queries_for("a.test"), before);

        LogCapture::clear();
        // No interface has this index, so binding fails. The query has to fail with it and must
        // not go out unbound.
        EXPECT_FALSE(udp_dns_query(q, dnsmasq.server(), 300ms, 999999));
        expect_logged("[DNS] protect_dns_socket(127.0.0.1:5301) failed: No such device", 1);

        const auto nx =
            udp_dns_query(*build_dns_query("missing.test"), dnsmasq.server(), 1000ms, kNoInterface);
        ASSERT_FALSE(nx);
        EXPECT_EQ(nx.error(), UpstreamFailure::NoSuchName);

        for (const char* bad : {"127.0.0.1", "not-an-address:53", "[::1]:53"})
            EXPECT_FALSE(udp_dns_query(q, bad, 200ms, kNoInterface)) << bad;
        // A zero time-out fails even with a live server; it does not mean "no limit".
        EXPECT_FALSE(udp_dns_query(q, dnsmasq.server(), 0ms, kNoInterface));

        // Nobody on the port: the whole time-out passes.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(udp_dns_query(q, "127.0.0.1:5399", 300ms, kNoInterface));
        // Loopback reports a closed port at once to a connected socket, yet the query must wait
        // on. The 10 ms of slack allow for timer rounding.
        EXPECT_GE(elapsed_since(start), 290ms);
    });
}

TEST_F(DnsTransport, DohEndToEndWithTheTestCa) {
    Dnsmasq dnsmasq(ns(), 5301, {"/fwd.test/192.0.2.20"});
    // The server answers a.test from its own table and passes other names to dnsmasq, so the two
    // queries below take different paths to an answer.
    DohServer doh(ns(), 8443, {"--answer", "a.test=192.0.2.30,192.0.2.31", "--forward", dnsmasq.server()});
    inside(ns(), [&] {
        const auto ep = doh.endpoint();
        const auto q = *build_dns_query("a.test");
        const auto body = doh_query(q, ep.address, ep.tls_name, 1500ms, kNoInterface);
        ASSERT_TRUE(body);
        // doh_query hands back the raw DNS message; the addresses come out only when it is parsed
        // against the query that was sent.
        const auto answer = parse_dns_answer(*body, q);
        EXPECT_EQ(answer.addresses, (std::vector<Ipv4>{boost::asio::ip::make_address_v4("192.0.2.30"),
                                                       boost::asio::ip::make_address_v4("192.0.2.31")}));

        const auto fq = *build_dns_query("fwd.test");
        const auto forwarded = doh_query(fq, ep.address, ep.tls_name, 1500ms, kNoInterface);
        ASSERT_TRUE(forwarded);
        EXPECT_EQ(parse_dns_answer(*forwarded, fq).addresses,
                  std::vector<Ipv4>{boost::asio::ip::make_address_v4("192.0.2.20")});

        // The certificate does not carry this name.
        EXPECT_FALSE(doh_query(q, ep.address, "other.test", 1500ms, kNoInterface));
        // An address literal is not a valid TLS name, and on the next line a host name stands
        // where the numeric address belongs. Both calls must fail.
        EXPECT_FALSE(doh_query(q, ep.address, "1.2.3.4", 1500ms, kNoInterface));
        EXPECT_FALSE(doh_query(q, "doh.test:8443", ep.tls_name, 1500ms, kNoInterface));

        LogCapture::clear();
        // Nothing listens on 8444 in this namespace, so the connection itself fails and the log
        // line names that step and the address.
        EXPECT_FALSE(doh_query(q, "127.0.0.1:8444", ep.tls_name, 1500ms, kNoInterface));
        expect_logged("[DoH] connect_protected_tcp(127.0.0.1:8444) failed: ", 1);
    });
}

TEST_F(DnsTransport, DohRefusesUntrustedServersBadStatusesAndSlowReplies) {
    TempDir stranger_dir("dns-stranger");
    testing_support::TestCa stranger(stranger_dir.path);
    trusted_ca();
    // This server would give a proper answer, but its certificate comes from a CA that the client
    // does not trust.
    DohServer untrusted(ns(), 8443, {"--answer", "a.test=192.0.2.30"}, stranger);
    DohServer failing(ns(), 8444, {"--status", "503"});
    DohServer slow(ns(), 8445, {"--answer", "a.test=192.0.2.30", "--delay-ms", "1500"});
    inside(ns(), [&] {
        const auto q = *build_dns_query("a.test");
        EXPECT_FALSE(doh_query(q, untrusted.endpoint().address, "doh.test", 1500ms, kNoInterface));
        EXPECT_FALSE(doh_query(q, failing.endpoint().address, "doh.test", 1500ms, kNoInterface));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(doh_query(q, slow.endpoint().address, "doh.test", 500ms, kNoInterface));
        // The server holds its reply for 1500 ms. Ending before 1400 ms shows that the client's
        // own 500 ms limit stopped the query.
        EXPECT_LT(elapsed_since(start), 1400ms);
    });
}

}  // namespace
}  // namespace tessel::engine
