// The pump's DNS step: the reply packet around the policy's answer, and resolutions that run
// beside the pump instead of inside it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "engine/dns.hpp"
#include "engine/dns_answer_cache.hpp"
#include "engine/dns_codec.hpp"
#include "engine/fakeip.hpp"
#include "engine/router.hpp"
#include "engine/rule.hpp"
#include "engine/rules.hpp"
#include "engine/tests/test_values.hpp"
#include "engine/tun/dns_reply_packet.hpp"
#include "engine/tun/pump.hpp"
#include "engine/tun/tun_dns_responder.hpp"
#include "engine/tun_dns.hpp"
#include "ovra/interface_index.hpp"
#include "srs/rule_set_store.hpp"
#include "tun_test_support.hpp"

namespace tessel::engine::tun {
namespace {

using namespace tun_test;

// Runs the builder on a query without IP options and on one with them, then on a message too long
// for one packet.
TEST(DnsReplyPacket, HasAFreshHeaderAndSwappedEndpoints) {
    // The query's header is 20 bytes in the first pass and 28 in the second, so the builder must
    // find the UDP ports through ihl(query) and not at a fixed offset.
    for (const std::vector<std::uint8_t>& options : {std::vector<std::uint8_t>{},
                                                      std::vector<std::uint8_t>{0x94, 0x04, 0, 0, 1, 1, 1, 0}}) {
        Packet query = build(PacketSpec{.src = {10, 0, 0, 2},
                                        .sport = 53124,
                                        .dst = {192, 168, 1, 1},
                                        .dport = 53,
                                        .protocol = 17,
                                        .payload = dns_query("a.test"),
                                        .ip_options = options});
        query[1] = 0x10;  // TOS
        const std::vector<std::uint8_t> message{0xAA, 0xBB, 0xCC};
        // Starts with stale bytes, so the size check below shows that the builder replaces what
        // was there instead of appending to it.
        Packet reply{9, 9, 9};
        ASSERT_TRUE(build_dns_reply_packet(query, ihl(query), message, reply));
        // 20 bytes of IPv4 header, 8 of UDP header and 3 of message make 31 in both passes, since
        // the query's options are not carried over.
        ASSERT_EQ(reply.size(), 20u + 8 + 3) << options.size();
        EXPECT_EQ(reply[0], 0x45) << "20 bytes whatever the query carried";
        EXPECT_EQ(reply[1], 0x10);
        EXPECT_EQ(be16(reply, 2), reply.size());
        EXPECT_EQ(be16(reply, 4), 0);
        EXPECT_EQ(be16(reply, 6), 0) << "no DF, no fragment fields";
        EXPECT_EQ(reply[8], 64);
        EXPECT_EQ(reply[9], 17);
        EXPECT_TRUE(ip_checksum_ok(reply));
        EXPECT_EQ(source(reply), "192.168.1.1:53");
        EXPECT_EQ(destination(reply), "10.0.0.2:53124");
        // The UDP length counts its own header and the message, 8 + 3, but not the IPv4 header.
        EXPECT_EQ(be16(reply, 24), 11) << "UDP length";
        // Over IPv4 a zero here tells the receiver that no UDP checksum was computed.
        EXPECT_EQ(be16(reply, 26), 0) << "no UDP checksum";
        EXPECT_EQ(Packet(reply.begin() + 28, reply.end()), message);
    }
    Packet query = build(PacketSpec{.dport = 53, .protocol = 17, .payload = {1}});
    Packet untouched{1};
    // The IPv4 total length has 16 bits, so 65535 is the most it can say. 65508 message bytes and
    // 28 bytes of headers come to 65536, one too many, and a refusal must leave the output as it
    // was.
    EXPECT_FALSE(build_dns_reply_packet(query, 20, std::vector<std::uint8_t>(65536 - 28, 0), untouched));
    EXPECT_EQ(untouched, Packet{1});
}

// A policy whose answers for "slow.test" need a resolution that waits until the test lets it go.
struct SlowPolicy {
    // One count_down opens the latch for good, for resolutions already waiting and for those that
    // start later.
    std::latch release{1};
    // Raised before the wait, so a test that reads 1 knows a worker has entered the slow
    // resolution.
    std::atomic<int> started{0};
    // The returned function keeps a pointer to this policy, so the policy must outlive the
    // responder and its workers. The tests declare it first for that reason.
    DnsAnswerFn fn() {
        return [this](ByteView m) -> TunDnsFirstStep {
            const auto q = read_dns_query(m);
            if (!q) return {};
            auto reply = [](ByteView m) -> std::optional<Bytes> {
                const auto q = read_dns_query(m);
                return build_dns_a_reply(q->id, m, q->question_end, Ipv4(0xC6120001));
            };
            // A step holds either a finished reply or a resolution to run later. This one is
            // finished, so no worker is needed.
            if (q->name != "slow.test") return {reply(m), {}};
            return {{}, [this, reply](ByteView m) {
                        started.fetch_add(1);
                        release.wait();
                        return reply(m);
                    }};
        };
    }
};

// Queries differ in their source port, which comes back as the destination port of the reply and
// tells the replies apart.
Packet query_for(const std::string& name, std::uint16_t qtype, std::uint16_t sport) {
    return build(PacketSpec{.sport = sport, .dst = {172, 19, 0, 2}, .dport = 53, .protocol = 17,
                            .payload = dns_query(name, qtype)});
}

TEST(TunDnsStep, ASlowResolutionDoesNotHoldUpThePump) {
    SlowPolicy policy;
    auto [writer, replies] = make_writer_channel(16);
    auto [udp, udp_rx] = make_udp_channel(4);
    auto context = std::make_shared<PumpContext>();
    context->nat = std::make_shared<NatTable>();
    context->port = 40000;
    TunCounters counters;
    auto session = std::make_shared<FakeTunSession>();
    auto running = std::make_shared<RunFlag>();
    auto dns = std::make_shared<TunDnsResponder>(policy.fn(), writer, counters, TunDnsLimits{2, 8});
    std::thread pump(tun_pump_loop, session, context, running, writer, std::move(udp), std::ref(counters), dns);
    // The pump and the responder hold senders of their own. Keeping this one would leave the
    // channel open, and the last recv would wait forever.
    writer.reset();

    // The slow question goes first, so a pump that resolved it inline would deliver none of the
    // three packets behind it.
    session->push(query_for("slow.test", 1, 1111));
    session->push(query_for("fast.test", 1, 2222));
    session->push(query_for("fast.test", 28, 3333));
    session->push(build(PacketSpec{}));  // a TCP SYN behind them

    // Everything but the slow answer comes through while the slow one still waits.
    std::vector<std::string> to;
    for (int i = 0; i < 3; ++i) {
        auto p = replies.recv();
        ASSERT_TRUE(p);
        to.push_back(destination(*p));
    }
    // The slow resolution's worker may get its CPU only after the others' answers are out.
    for (int i = 0; i < 500 && policy.started.load() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above gives up after 500 rounds of 10 ms, about five seconds, so a worker that
    // never starts fails here instead of hanging the test.
    EXPECT_EQ(policy.started.load(), 1);
    // Sorted because the check is about which packets came through, not their order.
    std::sort(to.begin(), to.end());
    EXPECT_EQ(to, (std::vector<std::string>{"10.0.0.2:2222", "10.0.0.2:3333", "172.19.0.1:40000"}));

    policy.release.count_down();
    auto slow = replies.recv();
    ASSERT_TRUE(slow);
    EXPECT_EQ(destination(*slow), "10.0.0.2:1111");
    EXPECT_EQ(source(*slow), "172.19.0.2:53");
    EXPECT_EQ(counters.pump_in.load(), 4u);
    // The worker counts its reply once the channel took it, which can be just after it arrives.
    for (int i = 0; i < 500 && counters.pump_out.load() < 4u; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(counters.pump_out.load(), 4u);

    // The flag goes down before the session does, so a loop woken by the shutdown finds it already
    // cleared.
    running->clear();
    (void)session->set_shutdown();
    pump.join();
    // After the join this is the last owner of the responder. Destroying it drops the remaining
    // sender, which lets recv report the end.
    dns.reset();
    EXPECT_FALSE(replies.recv()) << "every sender is gone";
}

TEST(TunDnsStep, QuestionsBeyondTheWaitingBoundAreDroppedAndCounted) {
    SlowPolicy policy;
    auto [writer, replies] = make_writer_channel(16);
    TunCounters counters;
    {
        // One worker and two waiting places. The inner scope destroys the responder before the
        // replies are counted.
        TunDnsResponder dns(policy.fn(), writer, counters, TunDnsLimits{1, 2});
        Packet reply;
        const Packet slow = query_for("slow.test", 1, 1000);
        EXPECT_FALSE(dns.answer_tun_dns_packet(slow, 20, reply));
        // Until the worker takes the first question, that question fills a waiting place, and the
        // third call could be dropped as well as the fourth.
        while (policy.started.load() == 0)
            std::this_thread::yield();  // the one worker holds the first
        // The second and third questions fill the waiting places and the fourth finds none. All of
        // them return false, so only the counters tell queued from dropped.
        EXPECT_FALSE(dns.answer_tun_dns_packet(slow, 20, reply));
        EXPECT_FALSE(dns.answer_tun_dns_packet(slow, 20, reply));
        EXPECT_FALSE(dns.answer_tun_dns_packet(slow, 20, reply));
        EXPECT_EQ(counters.pump_drop.load(), 1u);
        EXPECT_EQ(counters.last_pump_drop.get(), "dns_queue_full");
        EXPECT_EQ(counters.pump_in.load(), 4u);
        // Must come before the scope ends, or the worker would stay at the latch and could not
        // finish.
        policy.release.count_down();
    }
    int answered = 0;
    // The test still holds a writer, so the channel is open and a blocking recv would never return
    // once it is empty.
    while (replies.try_recv())
        ++answered;
    // Takes out the one question refused for a full queue. With two answered and one left waiting
    // at the stop, pump_drop is 2 and the sum is 2 + 1 = 3.
    const auto dropped_at_stop = static_cast<int>(counters.pump_drop.load()) - 1;
    EXPECT_EQ(answered + dropped_at_stop, 3) << "each accepted question is answered, or counted at the stop";
}

// A domestic server that takes every question and answers none.
struct SilentServer {
    SilentServer() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        // The port is still zero here, so the system picks a free one and getsockname reads it
        // back.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&at), len) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0)
            throw std::runtime_error("bind the silent server");
        port = ntohs(at.sin_port);
        // A question that never comes makes recv fail after 30 seconds instead of blocking the
        // test.
        const timeval wait{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~SilentServer() { ::close(fd); }
    // Each call takes one datagram, so four successful calls mean four questions arrived.
    bool takes_a_question() {
        std::uint8_t buf[512];
        return ::recv(fd, buf, sizeof buf, 0) > 0;
    }
    int fd = -1;
    std::uint16_t port = 0;
};

// With the real policy: while slow resolutions hold every worker, a cached address and a fake
// address are still answered on the pump, at once.
TEST(TunDnsStep, AnswersThatNeedNoUpstreamPassWorkersHeldBySlowResolutions) {
    SilentServer upstream;
    srs::RuleSetStore store(fmt::format("127.0.0.1:{}", upstream.port));
    ovra::InterfaceIndex no_interface;
    DnsResolver resolver(DnsSettings{{}, {}}, store, DnsResolverOptions{{}, &no_interface});
    RouterSlot routers(no_geo_sets());
    routers.install(build_router(builtin_prefix_rules(), {},
                                 parse_rules({def("domain_suffix", "direct.test", "direct"),
                                              def("domain_suffix", "proxy.test", "proxy")}),
                                 default_base_rules(), no_geo_sets()));
    RouteCounters route_counters;
    FakeIpPool fakeips;
    DnsAnswerCache answers;
    TunDnsCounters dns_counters;
    const TunDnsPolicy policy{routers, route_counters, fakeips, answers, resolver, dns_counters};
    // Seeded before any question is asked, so this Direct name needs no upstream.
    dns_cache_insert(answers, "cached.direct.test", ip("198.51.100.7"), true, 300);

    auto [writer, replies] = make_writer_channel(16);
    TunCounters counters;
    TunDnsResponder dns(tun_dns_answer(policy), writer, counters, TunDnsLimits{4, 8});
    Packet reply;
    for (int i = 0; i < 4; ++i)
        ASSERT_FALSE(dns.answer_tun_dns_packet(query_for(fmt::format("slow{}.direct.test", i), 1, 1000 + i),
                                               20, reply));
    // Four questions at the server show that all four workers are busy before the quick names are
    // tried.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(upstream.takes_a_question()) << "every worker waits on the upstream";

    auto address_of = [](const Packet& p) {
        return Ipv4((p[p.size() - 4] << 24) | (p[p.size() - 3] << 16) | (p[p.size() - 2] << 8) |
                    p[p.size() - 1]);
    };
    // True means the reply was written into the caller's packet during the call, without a worker.
    ASSERT_TRUE(dns.answer_tun_dns_packet(query_for("cached.direct.test", 1, 2000), 20, reply));
    EXPECT_EQ(address_of(reply), ip("198.51.100.7"));
    EXPECT_EQ(destination(reply), "10.0.0.2:2000");
    ASSERT_TRUE(dns.answer_tun_dns_packet(query_for("a.proxy.test", 1, 2001), 20, reply));
    // The pool picks the address, so the test maps it back to its name instead of expecting a
    // fixed value.
    EXPECT_EQ(fakeip_lookup(fakeips, address_of(reply)), "a.proxy.test");
    // Four slow questions, one cached and one proxied make six. The slow ones are counted although
    // they have no answer yet.
    EXPECT_EQ(dns_counters.dns_q.load(), 6u);
    EXPECT_EQ(dns_counters.dns_pxy.load(), 1u);
    EXPECT_EQ(dns_counters.dns_cn.load(), 5u) << "each Direct question counted once, on the pump";
    EXPECT_FALSE(replies.try_recv()) << "the slow ones still wait";
}

}  // namespace
}  // namespace tessel::engine::tun
