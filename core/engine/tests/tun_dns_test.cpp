// The DNS answers of TUN mode: the policy from query bytes to reply bytes, with a real router,
// fake-IP pool and answer cache, and dnsmasq as the upstream inside a fresh namespace.
#include <gtest/gtest.h>

#include "dns_test_support.hpp"
#include "engine/rules.hpp"
#include "engine/tun_dns.hpp"
#include "support/log_capture.hpp"
#include "test_values.hpp"

namespace tessel::engine {
namespace {

using namespace testing;
using testing_support::NetNs;
using Clock = std::chrono::steady_clock;

// The dnsmasq servers of these tests listen on 5301 and 5302, so a query sent here gets no answer.
constexpr const char* kDead = "127.0.0.1:5399";

// Everything one answer touches, owned by the test.
struct Tun {
    explicit Tun(std::string primary) : upstream(std::move(primary)), routers(no_geo_sets()) {
        // One suffix for each action, and one address range that goes direct. A name outside the
        // three suffixes can still turn out direct through the address it resolves to.
        const auto extra = parse_rules(
            {def("domain_suffix", "direct.test", "direct"), def("domain_suffix", "proxy.test", "proxy"),
             def("domain_suffix", "reject.test", "reject"), def("ip_cidr", "192.0.2.0/24", "direct")});
        routers.install(build_router(builtin_prefix_rules(), {}, extra, default_base_rules(), no_geo_sets()));
    }
    // Made anew for each question from the same members, so fake addresses, cached answers and
    // counts carry over from one ask() to the next.
    TunDnsPolicy policy() { return {routers, route_counters, fakeips, answers, upstream.resolver, counters}; }

    std::optional<Bytes> ask(const std::string& name, std::uint16_t qtype = kDnsTypeA,
                             std::uint16_t id = 0x5151) {
        // The type and the id change places here: ask() takes the type first, query_for() the id.
        // An empty result means that no reply is to be sent.
        return answer_tun_dns(policy(), query_for(name, id, qtype));
    }

    TestResolver upstream;
    RouterSlot routers;
    RouteCounters route_counters;
    FakeIpPool fakeips;
    DnsAnswerCache answers;
    TunDnsCounters counters;
};

// The low four bits of header byte 3: 0 is success, 2 a server failure and 3 a name that does not
// exist.
int rcode(const Bytes& reply) {
    return reply[3] & 0x0F;
}
// Header bytes 6 and 7 hold the number of answers, high byte first.
int answers_in(const Bytes& reply) {
    return (reply[6] << 8) | reply[7];
}
// Reads the last four bytes as the address, which holds only if the reply ends with its one A
// record and nothing follows it.
std::string address_in(const Bytes& reply) {
    if (answers_in(reply) != 1) return "none";
    const auto* a = reply.data() + reply.size() - 4;
    return boost::asio::ip::address_v4({a[0], a[1], a[2], a[3]}).to_string();
}
// An A record ends with a TTL of 4 bytes, a length of 2 and an address of 4, so the TTL starts 10
// bytes before the end. The tail 00 00 00 1e 00 04 c0 00 02 0a gives 30 for 192.0.2.10. Needs a
// reply with such an answer.
std::uint32_t ttl_in(const Bytes& reply) {
    const auto* t = reply.data() + reply.size() - 10;
    return (std::uint32_t{t[0]} << 24) | (t[1] << 16) | (t[2] << 8) | t[3];
}

class TunDnsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so ns() is never called while ns_
        // is empty.
        if (!NetNs::available()) GTEST_SKIP() << "needs root and network namespaces";
        ns_.emplace(NetNs::create("tdns"));
        // The log is shared by the tests of this process, and expect_logged would otherwise find
        // lines from an earlier one.
        LogCapture::clear();
    }
    const NetNs& ns() const { return *ns_; }
    std::optional<NetNs> ns_;
};

TEST_F(TunDnsTest, OnlyAQuestionsAreRoutedAndAaaaGetsAnEmptySuccess) {
    Tun tun(kDead);
    auto aaaa = tun.ask("proxy.test", kDnsTypeAaaa, 0x0102);
    ASSERT_TRUE(aaaa);
    // The id of the question, 0x0102, has to come back in the first two bytes, or the client could
    // not match the reply to it.
    EXPECT_EQ((*aaaa)[0], 0x01);
    EXPECT_EQ((*aaaa)[1], 0x02);
    EXPECT_EQ(rcode(*aaaa), 0);
    EXPECT_EQ(answers_in(*aaaa), 0);
    for (std::uint16_t type : {15, 16, 12, 65})
        EXPECT_FALSE(tun.ask("proxy.test", type)) << type;

    auto chaos = query_for("proxy.test");
    // The query ends with its class, so the last byte is the low half of it; 3 is CHAOS instead of
    // 1 for the internet.
    chaos[chaos.size() - 1] = 3;
    EXPECT_FALSE(answer_tun_dns(tun.policy(), chaos));
    auto two_questions = query_for("proxy.test");
    // Byte 5 is the low half of the question count, so the header now claims two questions while
    // only one follows.
    two_questions[5] = 2;
    EXPECT_FALSE(answer_tun_dns(tun.policy(), two_questions));
    EXPECT_FALSE(answer_tun_dns(tun.policy(), Bytes{1, 2, 3}));

    // One AAAA, four other types and three malformed or foreign queries: each of them is counted,
    // even where no reply is sent.
    EXPECT_EQ(tun.counters.dns_q, 8u);
    EXPECT_EQ(tun.counters.compass_pxy + tun.counters.compass_cn + tun.counters.route_direct, 0u);
    // An A question for proxy.test would have taken a fake address, so an empty pool shows that
    // none of these got that far.
    EXPECT_EQ(tun.fakeips.entry_count(), 0u);
}

TEST_F(TunDnsTest, ProxyNamesGetStableFakeAddressesAndRefusedNamesLoseThem) {
    Tun tun(kDead);
    auto first = tun.ask("www.Proxy.test");
    ASSERT_TRUE(first);
    const auto fake = address_in(*first);
    EXPECT_TRUE(fake.starts_with("198.18.")) << fake;
    EXPECT_EQ(ttl_in(*first), 30u);
    EXPECT_EQ(address_in(*tun.ask("www.proxy.test")), fake);
    EXPECT_EQ(tun.counters.compass_pxy, 2u);
    EXPECT_EQ(tun.counters.route_proxy, 2u);

    // A name that held a fake address and is now refused gives it up.
    const auto held = fakeip_allocate(tun.fakeips, "ads.reject.test");
    auto refused = tun.ask("ads.reject.test");
    ASSERT_TRUE(refused);
    EXPECT_EQ(rcode(*refused), 3);
    EXPECT_FALSE(fakeip_lookup(tun.fakeips, held));
    expect_logged("[DNS] router Reject ads.reject.test \u2192 NXDOMAIN", 1);

    // Names that cannot exist are refused without asking the router.
    for (const char* name : {"localhost", "_sip._tcp.example.com", "bad-.test"}) {
        auto r = tun.ask(name);
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(rcode(*r), 3) << name;
    }
    expect_logged("[DNS] non-global name localhost \u2192 NXDOMAIN", 1);
    // Still 1 from ads.reject.test, although three more names were refused: those were settled
    // before the router.
    EXPECT_EQ(tun.route_counters.route_reject, 1u);
}

TEST_F(TunDnsTest, DirectNamesResolveOnceAndNoSuchNameDiffersFromATransientFailure) {
    Dnsmasq dnsmasq(ns(), 5301, {"/www.direct.test/192.0.2.10"});
    inside(ns(), [&] {
        Tun tun(dnsmasq.server());
        // The suffix rule sends this name to the real upstream, so the reply carries dnsmasq's
        // address and not one from the fake pool.
        auto r = tun.ask("www.direct.test");
        ASSERT_TRUE(r);
        EXPECT_EQ(address_in(*r), "192.0.2.10");
        EXPECT_EQ(ttl_in(*r), 30u);
        expect_logged("[DNS] direct resolved: www.direct.test \u2192 192.0.2.10", 1);

        // From the answer cache now: no upstream is needed.
        dnsmasq.stop();
        auto again = tun.ask("WWW.direct.test");
        ASSERT_TRUE(again);
        EXPECT_EQ(address_in(*again), "192.0.2.10");
        // Cached answers are counted too, so both counters stand at two.
        EXPECT_EQ(tun.counters.route_direct, 2u);
        EXPECT_EQ(tun.counters.compass_cn, 2u);
    });

    Dnsmasq second(ns(), 5302, {"/www.direct.test/192.0.2.10"});
    inside(ns(), [&] {
        // A new Tun starts with an empty answer cache, so nothing learned from the first server
        // can help here.
        Tun tun(second.server());
        auto missing = tun.ask("missing.direct.test");
        ASSERT_TRUE(missing);
        // The upstream is reachable and has no such name, which is a definite answer and gives
        // code 3, not 2.
        EXPECT_EQ(rcode(*missing), 3);
        expect_logged("[DNS] direct resolve failed for missing.direct.test, returning NXDOMAIN", 1);

        // Nobody answers: a server failure within the resolver's deadlines, so the application
        // retries instead of believing the name does not exist.
        Tun dead(kDead);
        // The deadlines add up to 1.75 s, so the bound of 2.5 s leaves 750 ms of slack.
        const auto start = Clock::now();
        auto timed_out = dead.ask("www.direct.test");
        EXPECT_LT(elapsed_since(start), 2500ms);  // 150 ms + 1.6 s, and room for a loaded machine
        ASSERT_TRUE(timed_out);
        EXPECT_EQ(rcode(*timed_out), 2);
        expect_logged("[DNS] direct resolve failed for www.direct.test, returning SERVFAIL", 1);
        // Still a server failure while the failure is remembered.
        EXPECT_EQ(rcode(*dead.ask("www.direct.test")), 2);
    });
}

TEST_F(TunDnsTest, NoFreeSlotIsAServerFailureAndIsNotRemembered) {
    Dnsmasq dnsmasq(ns(), 5301, {"/www.direct.test/192.0.2.10"});
    inside(ns(), [&] {
        Tun tun(dnsmasq.server());
        auto& in_flight = tun.upstream.resolver.in_flight();
        // Takes every query slot in advance. The upstream is running and knows the name, so the
        // failure below can only come from the lack of a slot.
        for (std::uint64_t i = 0; i < InFlightQueries::kLimit; ++i)
            ASSERT_TRUE(in_flight.try_take());
        auto busy = tun.ask("www.direct.test");
        ASSERT_TRUE(busy);
        EXPECT_EQ(rcode(*busy), 2);
        for (std::uint64_t i = 0; i < InFlightQueries::kLimit; ++i)
            in_flight.give_back();
        // Had the failed attempt been cached like a timeout, this would fail again although slots
        // are free.
        auto r = tun.ask("www.direct.test");
        ASSERT_TRUE(r);
        EXPECT_EQ(address_in(*r), "192.0.2.10");
    });
}

TEST_F(TunDnsTest, SpecialNamesRaceTheSystemServersAndAreNeverRouted) {
    Dnsmasq dnsmasq(ns(), 5301, {"/printer.local/192.168.1.5", "/printer.lan/10.1.1.1"});
    inside(ns(), [&] {
        Tun tun(kDead);
        // The primary is dead, so an address can only come from this server, which stands in for
        // the system's own.
        set_fallback_dns(tun.upstream.resolver, {dnsmasq.server()});
        auto r = tun.ask("Printer.Local");
        ASSERT_TRUE(r);
        EXPECT_EQ(address_in(*r), "192.168.1.5");
        // The log keeps the name as the client spelled it, unlike the lower-case record it
        // matched.
        expect_logged("[DNS] policy resolved: Printer.Local \u2192 192.168.1.5", 1);
        auto nx = tun.ask("scanner.local");
        ASSERT_TRUE(nx);
        // The system server did answer, only without such a name, so the reply is code 3 and not a
        // server failure.
        EXPECT_EQ(rcode(*nx), 3);
        EXPECT_EQ(tun.counters.compass_cn, 2u);
        EXPECT_EQ(tun.fakeips.entry_count(), 0u);
        // Not a single rule was hit, which shows that names under .local are settled without the
        // router.
        for (auto& hits : tun.route_counters.dns_rule_hits)
            EXPECT_EQ(hits, 0u);

        // Without system servers there is nobody to ask: a server failure as soon as the one
        // worker ends, not after the 1.6 s race.
        Tun bare(kDead);
        const auto start = Clock::now();
        // The running dnsmasq knows printer.lan, but this Tun was never told of it, so the name
        // must fail.
        auto none = bare.ask("printer.lan");
        EXPECT_LT(elapsed_since(start), 1200ms);
        ASSERT_TRUE(none);
        EXPECT_EQ(rcode(*none), 2);
        expect_logged("[DNS] policy resolve failed for printer.lan, returning SERVFAIL", 1);
    });
}

TEST_F(TunDnsTest, CatchAllNamesWithADirectAddressGetTheRealAddress) {
    Dnsmasq dnsmasq(ns(), 5301, {"/cdn.example.com/192.0.2.44", "/far.example.com/203.0.113.9"});
    inside(ns(), [&] {
        Tun tun(dnsmasq.server());
        auto r = tun.ask("cdn.example.com");
        ASSERT_TRUE(r);
        EXPECT_EQ(address_in(*r), "192.0.2.44");
        // Asked again to take the other path: the address now comes from the cache, but the
        // decision and its log line are made afresh, hence two lines with one of each cached
        // value.
        auto again = tun.ask("cdn.example.com");
        EXPECT_EQ(address_in(*again), "192.0.2.44");
        expect_logged("[DNS] IPIfNonMatch direct: cdn.example.com \u2192 192.0.2.44 rule#", 2);
        expect_logged("cached=false", 1);
        expect_logged("cached=true", 1);

        // An address that only the catch-all matches keeps the name in the tunnel.
        auto far = tun.ask("far.example.com");
        ASSERT_TRUE(far);
        EXPECT_TRUE(address_in(*far).starts_with("198.18.")) << address_in(*far);
        expect_logged("[DNS] IPIfNonMatch proxy: far.example.com \u2192 203.0.113.9 rule#", 1);
    });
}

}  // namespace
}  // namespace tessel::engine
