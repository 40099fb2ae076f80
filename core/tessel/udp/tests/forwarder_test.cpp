/*
 * Drives the UDP forwarder with hand-built packets and checks which flows it opens, refuses,
 * evicts, retires or blocks, through its tables, counters and log lines. A recording flow starter
 * stands in for the flow tasks: it keeps what a task would receive, so a test can read the queued
 * payloads and send the end-of-flow notices itself. Time for the flow rules is a variable the
 * tests move by hand. The later tests run the forwarder's loop as a coroutine on an io_context,
 * where shutdown and fair scheduling depend on real time.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>

#include "engine/dns_answer_cache.hpp"
#include "engine/fakeip.hpp"
#include "ovra2/tcp.hpp"
#include "tessel/dial/tests/proxy_test_support.hpp"
#include "tessel/udp/datagram.hpp"
#include "tessel/udp/forwarder.hpp"
#include "udp_test_support.hpp"

namespace tessel::udp {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using proxy_testing::LogCapture;

// Keeping the start records keeps their channel ends alive: queued payloads stay readable and the
// notice senders stay open until the record is cleared or replaced.
class Recorder final : public FlowStarter {
  public:
    void start_direct(DirectFlowStart s) override { direct.push_back(std::move(s)); }
    void start_proxy(ProxyFlowStart s) override { proxy.push_back(std::move(s)); }
    std::vector<DirectFlowStart> direct;
    std::vector<ProxyFlowStart> proxy;
};

// Runs the context until `done` holds, at most 5 s.
template <class Pred>
bool run_until(boost::asio::io_context& io, Pred done) {
    // Real time, unlike the fixture's `now`, which stands still while the context runs.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < until) {
        // A context that ran out of work is stopped, and run_for would then return at once without
        // running anything posted since.
        io.restart();
        io.run_for(2ms);
    }
    // Asks once more, so a condition met in the last slice counts even if the deadline passed with
    // it.
    return done();
}

// Whether every sender of the channel is gone and nothing is left in it.
bool channel_ended(FlowReceiver& rx) {
    // Empties the queue first, so the recv below can finish only through the channel's end or a
    // datagram that arrives later.
    while (rx.try_recv()) {
    }
    boost::asio::io_context io;
    std::optional<bool> ended;
    boost::asio::co_spawn(
        io,
        [](FlowReceiver* r, std::optional<bool>* out) -> boost::asio::awaitable<void> {
            // The pointers come in as parameters because the coroutine's frame keeps those;
            // captures would die with the temporary lambda while the coroutine is still suspended.
            auto item = co_await r->recv();
            *out = !item.has_value();
        }(&rx, &ended),
        boost::asio::detached);
    // With a sender still alive recv stays suspended, so a false answer costs the full 5 s and
    // `ended` stays empty.
    run_until(io, [&] { return ended.has_value(); });
    return ended.value_or(false);
}

// A UoT lane, where repeated failures can block a key or open the node circuit; the fixture's
// default is the native datagram lane.
UdpLane anytls_uot() {
    return UdpLane{UdpLane::AnyTlsUot{}};
}

// 192.0.2.0/24 goes Direct, 203.0.113.0/24 is refused, names under direct.test go Direct; the
// rest goes to the node.
class Forwarder : public ::testing::Test {
  protected:
    // Many expectations count log lines, so the capture must be on and must start empty for each
    // test.
    void SetUp() override {
        if (!LogCapture::active()) GTEST_SKIP() << "log lines are not captured";
        LogCapture::clear();
    }

    // The two lambdas read `lane` and `now` at each call, so a test can switch the node or move
    // the clock under a forwarder that already exists.
    ForwarderEnv env() {
        return ForwarderEnv{fakeips,
                            dns_cache,
                            *routers,
                            route_counters,
                            stats,
                            tun,
                            proxy_counters,
                            [this] { return lane; },
                            [this] { return now; },
                            {}};
    }

    // The key's source port is 10000 + i.
    Bytes packet_of(std::size_t i, UdpSpec spec = {}) {
        // Overwrites any source port in the spec: the same spec with another i is another flow
        // key, for example i = 3 gives port 10003.
        spec.sport = static_cast<std::uint16_t>(10000 + i);
        return udp_packet(spec);
    }
    // Calls the forwarder directly, with no channel or loop between, so the effects can be checked
    // on the next line.
    void send(std::size_t i, UdpSpec spec = {}) { fwd->handle_packet(packet_of(i, spec)); }
    FlowKey key_of(std::size_t i, UdpSpec spec = {}) {
        // Uses the forwarder's own parser for the key. The result is dereferenced unchecked, so
        // the spec must describe a well-formed packet.
        return parse_udp_datagram(packet_of(i, std::move(spec)))->key;
    }
    // Null when the key has no flow. The pointer leads into the flow table, so don't keep it
    // across a call that may remove the entry.
    const UdpFlow* flow(const FlowKey& key) const {
        auto it = fwd->flows().find(key);
        return it == fwd->flows().end() ? nullptr : &it->second;
    }
    // The notice the last proxy flow would send.
    FlowEnded proxy_end(bool failed, std::optional<std::string> failure = std::nullopt) {
        // Needs at least one recorded proxy start. Generation, key and flow id are copied from it,
        // so the notice matches exactly that flow.
        const auto& s = starter.proxy.back();
        return FlowEnded{s.generation, std::move(failure), s.key, failed, s.flow_id};
    }
    std::size_t lines(std::string_view needle) { return LogCapture::lines_with(needle).size(); }

    // Moves only when a test moves it, so idle times of minutes pass at once and limits can be hit
    // to the millisecond.
    Clock::time_point now = Clock::time_point{} + 1000h;
    LaneCopy lane{UdpLane{UdpLane::Ovra2Native{}}, 1};
    engine::FakeIpPool fakeips;
    engine::DnsAnswerCache dns_cache;
    std::unique_ptr<engine::RouterSlot> routers = proxy_testing::router_with({
        {"ip_cidr", "192.0.2.0/24", "direct", {}, {}},
        {"ip_cidr", "203.0.113.0/24", "reject", {}, {}},
        {"domain_suffix", "direct.test", "direct", {}, {}},
    });
    engine::RouteCounters route_counters;
    StatsCounters stats;
    engine::tun::TunCounters tun;
    ProxyCounters proxy_counters;
    std::pair<WriterSender, engine::tun::WriterReceiver> writer = engine::tun::make_writer_channel(4);
    // Tests clear it by assigning a fresh Recorder, which leaves the object in place for the
    // forwarder that was built with it.
    Recorder starter;
    // Declared last: its initialiser uses the members above, and it is destroyed before them.
    std::unique_ptr<UdpForwarder> fwd = std::make_unique<UdpForwarder>(writer.first, starter, env());
};

const UdpSpec kDirect{.dst = engine::Ipv4({192, 0, 2, 9})};

TEST_F(Forwarder, DatagramsOfAFlowQueueInOrderUntilItsChannelIsFull) {
    send(0, {.payload = {1}});
    send(0, {.payload = {}});
    send(0, {.payload = {2, 3}});
    ASSERT_EQ(starter.proxy.size(), 1u) << "one flow per key";
    auto& rx = starter.proxy[0].flow;
    // The datagram that opened the flow comes through the channel like the later ones.
    EXPECT_EQ(*rx.try_recv(), Payload{1});
    EXPECT_EQ(*rx.try_recv(), Payload{}) << "a UDP header alone is an empty datagram";
    EXPECT_EQ(*rx.try_recv(), (Payload{2, 3}));
    // The three reads above emptied the queue, so exactly a full capacity fits again.
    for (std::size_t n = 0; n < kFlowChannelCapacity; ++n)
        send(0);
    // Counts what is waiting now, so the three datagrams already taken are no longer in it.
    EXPECT_EQ(stats.udp_queued_packets.load(), 2048);
    EXPECT_EQ(tun.pump_drop.load(), 0u);
    send(0);
    EXPECT_EQ(tun.pump_drop.load(), 1u) << "the 2049th queued datagram";
    EXPECT_EQ(tun.last_pump_drop.get(), "udp_flow_queue_full");
    // Datagrams accepted in total: the 3 that were read and the 2048 still queued, without the
    // dropped one.
    EXPECT_EQ(stats.udp_fwd.load(), 3u + 2048u);
    EXPECT_EQ(stats.udp_flow_count.load(), 1);
    // Destroying the forwarder must give back both gauges, although the recorder still holds the
    // receiver with its unread datagrams.
    fwd.reset();
    EXPECT_EQ(stats.udp_flow_count.load(), 0);
    EXPECT_EQ(stats.udp_queued_packets.load(), 0);
}

TEST_F(Forwarder, NewKeysAreNamedCountedAndRouted) {
    const auto fake = engine::fakeip_allocate(fakeips, "game.example");
    const auto fake_direct = engine::fakeip_allocate(fakeips, "voice.direct.test");
    // Matches the direct rule by name, but the DNS cache gets no address for it, so a direct flow
    // would have nowhere to send.
    const auto fake_direct_unknown = engine::fakeip_allocate(fakeips, "other.direct.test");
    engine::dns_cache_insert(dns_cache, "voice.direct.test", engine::Ipv4({192, 0, 2, 50}), true, 300);
    engine::dns_cache_insert(dns_cache, "cached.example", engine::Ipv4({198, 51, 100, 20}), true, 300);
    // Six bytes with the top bit of the first set (0xC3 is 1100 0011) and the nonzero version 0,
    // 0, 0, 1. The port 443 cases below each break one condition: only 4 bytes, a version of 0,
    // and 0x43, whose top bit is clear.
    const Bytes quic = {0xC3, 0, 0, 0, 1, 9};
    const struct {
        const char* name;
        UdpSpec spec;
        const char* target;   // nullptr: no flow
        const char* kind;     // "direct" or "proxy"
        engine::Ipv4 remote;  // where a direct flow sends
        // Counter values expected after one datagram. The first three say how the destination got
        // its name or stayed bare; the last two apply on top, so a long header to a bare address
        // on port 443 gives 0, 0, 1, 1, 1.
        std::uint64_t fake, cache, raw, raw443, quic;
    } cases[] = {
        {"fake address with a name", {.dst = fake}, "game.example:9000", "proxy", {}, 1, 0, 0, 0, 0},
        {"fake address without a name",
         {.dst = engine::Ipv4({198, 18, 200, 1})},
         nullptr,
         "",
         {},
         1,
         0,
         0,
         0,
         0},
        {"fake address routed direct goes to the real address",
         {.dst = fake_direct},
         "voice.direct.test:9000",
         "direct",
         engine::Ipv4({192, 0, 2, 50}),
         1,
         0,
         0,
         0,
         0},
        {"fake address routed direct without a real address is proxied",
         {.dst = fake_direct_unknown},
         "other.direct.test:9000",
         "proxy",
         {},
         1,
         0,
         0,
         0,
         0},
        {"address the DNS cache names",
         {.dst = engine::Ipv4({198, 51, 100, 20})},
         "cached.example:9000",
         "proxy",
         {},
         0,
         1,
         0,
         0,
         0},
        {"bare address", {}, "198.51.100.7:9000", "proxy", {}, 0, 0, 1, 0, 0},
        {"bare address, direct", kDirect, "192.0.2.9:9000", "direct", engine::Ipv4({192, 0, 2, 9}), 0, 0, 1,
         0, 0},
        {"port 443", {.dport = 443}, "198.51.100.7:443", "proxy", {}, 0, 0, 1, 1, 0},
        {"port 443, long header",
         {.dport = 443, .payload = quic},
         "198.51.100.7:443",
         "proxy",
         {},
         0,
         0,
         1,
         1,
         1},
        {"port 443, long header of 4 bytes",
         {.dport = 443, .payload = {0xC3, 0, 0, 1}},
         "198.51.100.7:443",
         "proxy",
         {},
         0,
         0,
         1,
         1,
         0},
        {"port 443, zero version",
         {.dport = 443, .payload = {0xC3, 0, 0, 0, 0}},
         "198.51.100.7:443",
         "proxy",
         {},
         0,
         0,
         1,
         1,
         0},
        {"port 443, short header",
         {.dport = 443, .payload = {0x43, 1, 1, 1, 1}},
         "198.51.100.7:443",
         "proxy",
         {},
         0,
         0,
         1,
         1,
         0},
        {"refused by a rule", {.dst = engine::Ipv4({203, 0, 113, 5})}, nullptr, "", {}, 0, 0, 1, 0, 0},
    };
    for (const auto& c : cases) {
        starter = Recorder{};
        stats.udp_route_fake_ip = stats.udp_route_dns_cache = stats.udp_route_raw_ip = 0;
        stats.udp_raw_443 = stats.udp_quic_long_header_candidate = 0;
        // A new forwarder per case, because every case sends from source port 10000 and must meet
        // an empty flow table.
        fwd = std::make_unique<UdpForwarder>(writer.first, starter, env());
        send(0, c.spec);
        EXPECT_EQ(stats.udp_route_fake_ip.load(), c.fake) << c.name;
        EXPECT_EQ(stats.udp_route_dns_cache.load(), c.cache) << c.name;
        EXPECT_EQ(stats.udp_route_raw_ip.load(), c.raw) << c.name;
        EXPECT_EQ(stats.udp_raw_443.load(), c.raw443) << c.name;
        EXPECT_EQ(stats.udp_quic_long_header_candidate.load(), c.quic) << c.name;
        // Never reset in this loop: neither the unnamed fake address nor the rule's refusal may
        // count as a pump drop.
        EXPECT_EQ(tun.pump_drop.load(), 0u) << c.name;
        // The key holds the address the packet was sent to, so a fake address is looked up as
        // such, while the flow's target holds the name found for it.
        const auto* f = flow(key_of(0, c.spec));
        if (!c.target) {
            EXPECT_FALSE(f) << c.name;
            EXPECT_TRUE(starter.direct.empty() && starter.proxy.empty()) << c.name;
            continue;
        }
        ASSERT_TRUE(f) << c.name;
        EXPECT_EQ(f->target.text(), c.target) << c.name;
        if (std::string_view(c.kind) == "direct") {
            ASSERT_EQ(starter.direct.size(), 1u) << c.name;
            EXPECT_EQ(starter.direct[0].remote, c.remote) << c.name;
            EXPECT_EQ(starter.direct[0].key.dst_ip, c.spec.dst)
                << c.name << ": replies come from where they went";
            EXPECT_FALSE(f->proxy_generation) << c.name;
        } else {
            ASSERT_EQ(starter.proxy.size(), 1u) << c.name;
            EXPECT_EQ(starter.proxy[0].target.text(), c.target) << c.name;
            // The generation of the fixture's lane. Direct flows carry none, as they don't depend
            // on the node.
            EXPECT_EQ(f->proxy_generation, 1u) << c.name;
        }
    }
    EXPECT_FALSE(writer.second.try_recv()) << "a rule's refusal sends nothing back";
}

TEST_F(Forwarder, ALaneThatCannotCarryUdpRefusesWithPortUnreachable) {
    const struct {
        const char* name;
        UdpLane lane;
        bool writer_full;
        const char* drop;
        std::uint64_t pump_out;
    } cases[] = {
        {"no lane", UdpLane{UdpLane::None{}}, false, "udp_no_proxy_lane", 1},
        {"disabled", UdpLane{UdpLane::Disabled{"morph", "UDP proxy unsupported for Morph"}}, false,
         "udp_unsupported_morph", 1},
        {"writer full", UdpLane{UdpLane::None{}}, true, "udp_no_proxy_lane", 0},
    };
    for (const auto& c : cases) {
        tun.reset();
        // Room for a single packet, so one filler is enough to make the ICMP reply impossible to
        // send. The forwarder built below gets this new sender.
        writer = engine::tun::make_writer_channel(1);
        if (c.writer_full) {
            engine::tun::Packet filler(20, 0);
            ASSERT_EQ(writer.first.try_send(filler), WriterSender::TrySend::Sent);
        }
        lane = {c.lane, 7};
        fwd = std::make_unique<UdpForwarder>(writer.first, starter, env());
        // Four bytes of IP options make the header 24 bytes long, which shows whether the quoted
        // part of the reply follows the real header length.
        const Bytes refused = packet_of(0, {.options = 4});
        fwd->handle_packet(refused);
        EXPECT_TRUE(fwd->flows().empty()) << c.name;
        EXPECT_EQ(tun.pump_out.load(), c.pump_out) << c.name;
        // The refusal's reason is recorded last, so it is what remains even when the full writer
        // caused a drop of its own just before.
        EXPECT_EQ(tun.last_pump_drop.get(), c.drop) << c.name;
        auto reply = writer.second.try_recv();
        ASSERT_TRUE(reply) << c.name;
        if (c.writer_full) {
            EXPECT_EQ(reply->size(), 20u) << c.name << ": only the filler";
            EXPECT_EQ(tun.pump_drop.load(), 2u) << c.name << ": udp_reject_full, then the refusal";
            continue;
        }
        EXPECT_EQ(tun.pump_drop.load(), 1u) << c.name;
        // 60 bytes: a 20-byte IP header, 8 bytes of ICMP, then the refused packet's 24-byte IP
        // header and its 8-byte UDP header.
        ASSERT_EQ(reply->size(), 24u + 36u) << c.name;
        // The first byte after the 20-byte IP header is the ICMP type; 3 is destination
        // unreachable.
        EXPECT_EQ((*reply)[20], 3) << c.name;
        EXPECT_TRUE(std::equal(reply->begin() + 28, reply->end(), refused.begin())) << c.name;
    }
    EXPECT_TRUE(starter.proxy.empty());
}

TEST_F(Forwarder, TheHardCapSoftRetiresTheMostIdleFlowForItsGrace) {
    // One millisecond apart, so flow i was last used at i ms and the order of idleness is certain.
    for (std::size_t i = 0; i < 768; ++i) {
        send(i, kDirect);
        now += 1ms;
    }
    EXPECT_EQ(fwd->flows().size(), 768u);
    EXPECT_EQ(lines("steady flow cap reached (512), admitting burst flow for 192.0.2.9:9000 active=512/768"),
              1u);
    // One line for each flow from the 513th to the 768th: 768 - 512 = 256.
    EXPECT_EQ(lines("steady flow cap reached"), 256u);
    EXPECT_EQ(lines("hard flow cap"), 0u);

    // The clock stands at 768 ms and the first flow was used at 0 ms, which gives the idleMs=768
    // in the line below.
    send(768, kDirect);
    EXPECT_EQ(fwd->flows().size(), 768u);
    EXPECT_FALSE(flow(key_of(0, kDirect))) << "the most idle flow went";
    ASSERT_EQ(fwd->retired().size(), 1u);
    // Flow ids start at 1, so this is the flow of key 0.
    EXPECT_EQ(fwd->retired().front().flow.flow_id, 1u);
    EXPECT_EQ(lines("[UDP-FWD] hard flow cap reached (768), soft-retired oldest direct flow idleMs=768 "
                    "graceMs=15000 before creating 192.0.2.9:9000"),
              1u);
    EXPECT_FALSE(fwd->retired().front().flow.sender.is_closed()) << "its task goes on delivering replies";

    // The first retired flow is now 14,999 ms into its grace, one short of the limit. The new key
    // also meets the hard cap and retires another flow.
    now += 15s - 1ms;
    send(769, kDirect);
    EXPECT_FALSE(fwd->retired().empty()) << "retired 1 ms ago";
    // At exactly 15 s the grace is over. The list isn't empty, because the flows retired for the
    // last two keys are still in theirs.
    now += 1ms;
    send(770, kDirect);
    ASSERT_FALSE(fwd->retired().empty());
    EXPECT_NE(fwd->retired().front().flow.flow_id, 1u) << "15 s after its retirement";
    EXPECT_TRUE(channel_ended(starter.direct[0].flow)) << "its channel closed with the entry";
}

TEST_F(Forwarder, RetirementsBeyond256AndTheirLinesAreBounded) {
    for (std::size_t i = 0; i < 768; ++i)
        send(i, kDirect);
    // The clock doesn't move, so no grace runs out and only the limit of 256 can shorten the list:
    // of 300 retired flows, 44 must go early.
    for (std::size_t i = 768; i < 768 + 300; ++i)
        send(i, kDirect);
    EXPECT_EQ(fwd->flows().size(), 768u);
    EXPECT_EQ(fwd->retired().size(), 256u) << "the oldest beyond 256 go at once";
    EXPECT_EQ(lines("soft-retired oldest"), 4u) << "the 1st, 100th, 200th and 300th";
}

TEST_F(Forwarder, IdleFlowsMakeRoomAtTheSteadyCapAndOnTheTick) {
    for (std::size_t i = 0; i < 511; ++i)
        send(i, kDirect);
    // 180 s is the idle limit itself, so all 511 flows are due, yet nothing looks for idle flows
    // while the table is below the steady cap of 512.
    now += 180s;
    send(511, kDirect);
    EXPECT_EQ(fwd->flows().size(), 512u) << "511 flows and a new key: no eviction";
    EXPECT_EQ(lines("evicted"), 0u);
    // The table holds 512 flows now, so the idle ones are cleared first. What remains is key 511
    // and this new one.
    send(512, kDirect);
    EXPECT_EQ(fwd->flows().size(), 2u) << "the 511 idle ones went";
    EXPECT_EQ(lines("[UDP-FWD] evicted 511 idle flows before creating 192.0.2.9:9000"), 1u);
    // The eviction made room, so the new flow isn't admitted as a burst flow.
    EXPECT_EQ(lines("steady flow cap"), 0u);

    now += 179s;
    send(511, kDirect);  // keeps this one busy
    now += 1s;
    // Key 512 has been idle for 179 + 1 = 180 s and goes; key 511 was used 1 s ago and stays. The
    // tick evicts without a new key asking for room.
    fwd->tick();
    EXPECT_EQ(fwd->flows().size(), 1u);
    EXPECT_TRUE(flow(key_of(511, kDirect)));
    EXPECT_EQ(stats.udp_flow_count.load(), 1);
}

TEST_F(Forwarder, RepeatedFailuresOfAKeyBlockItsUotFlowsForFiveSeconds) {
    lane = {anytls_uot(), 1};
    const struct {
        const char* name;
        // Each letter is one round: a datagram opens the flow, a notice ends it, and 1 s passes.
        const char* ends;  // F failed, S clean
        bool refused;
    } cases[] = {
        {"two failures", "FF", false},
        {"three failures", "FFF", true},
        {"a clean end resets the count", "FFSF", false},
        {"three after a clean end", "FFSFFF", true},
    };
    for (const auto& c : cases) {
        tun.reset();
        starter = Recorder{};
        fwd = std::make_unique<UdpForwarder>(writer.first, starter, env());
        for (const char* e = c.ends; *e; ++e) {
            send(0);
            ASSERT_FALSE(starter.proxy.empty()) << c.name;
            fwd->handle_flow_ended(proxy_end(*e == 'F'));
            EXPECT_FALSE(flow(key_of(0))) << c.name << ": the notice removed its flow";
            now += 1s;
        }
        // Taken before the probe, so the comparison shows whether the probe alone opened a flow.
        const auto starts = starter.proxy.size();
        send(0);
        EXPECT_EQ(starter.proxy.size(), starts + (c.refused ? 0 : 1)) << c.name;
        EXPECT_EQ(tun.last_pump_drop.get(), c.refused ? "uot_tombstone" : "") << c.name;
        send(1);
        EXPECT_EQ(flow(key_of(1)) != nullptr, true) << c.name << ": other keys are not blocked";
    }

    // The block of the last case began 1 s ago.
    now += 4s - 1ms;
    // 1 s + 3.999 s = 4.999 s since the third failure, so the key is still blocked; the next
    // millisecond makes it 5 s.
    send(0);
    EXPECT_FALSE(flow(key_of(0)));
    EXPECT_TRUE(fwd->tombstones().contains(key_of(0)));
    now += 1ms;
    send(0);
    EXPECT_TRUE(flow(key_of(0))) << "the block has passed";
    // The datagram that gets through also removes the entry, so the key starts with no failures
    // held against it.
    EXPECT_FALSE(fwd->tombstones().contains(key_of(0)));
}

TEST_F(Forwarder, LandingFailuresOfOneGenerationOpenTheNodeCircuit) {
    const std::string failure = "anytls_landing_connect_failed: refused";
    const struct {
        const char* name;
        int failures;
        // Six failures have five gaps between them: 45 s from first to last at 9 s spacing, which
        // opens the circuit, and 50 s at 10 s, which doesn't.
        std::chrono::seconds spacing;
        bool open;
    } cases[] = {
        {"five", 5, 1s, false},
        {"six", 6, 1s, true},
        {"six, 10 s apart", 6, 10s, false},
        {"six, 9 s apart", 6, 9s, true},
    };
    for (const auto& c : cases) {
        tun.reset();
        proxy_counters.reset();
        starter = Recorder{};
        lane = {anytls_uot(), 1};
        fwd = std::make_unique<UdpForwarder>(writer.first, starter, env());
        for (int i = 0; i < c.failures; ++i) {
            // A different key each time, so no key reaches three failures and the refusal below
            // can come only from the circuit.
            send(static_cast<std::size_t>(i));
            fwd->handle_flow_ended(proxy_end(true, failure));
            now += c.spacing;
        }
        // Takes back the last step, so the probe arrives at the moment of the last failure.
        now -= c.spacing;
        send(100);
        EXPECT_EQ(flow(key_of(100)) == nullptr, c.open) << c.name;
        EXPECT_EQ(tun.last_pump_drop.get(), c.open ? "uot_node_circuit" : "") << c.name;
        // Six failed flows show up as a single dial error, and below six there is none.
        EXPECT_EQ(proxy_counters.dial_err.load(), c.open ? 1u : 0u) << c.name;
        if (c.open) {
            EXPECT_EQ(proxy_counters.last_err(), "anytls_uot_landing_establishment_failed: " + failure)
                << c.name;
        }
    }

    // The last open case: a seventh failure inside the 15 s only moves last_failure.
    const auto open_until = *fwd->circuit().open_until;
    now += 5s;
    // This key has no flow, yet the notice still reaches the circuit: what counts is its
    // generation and failure text.
    fwd->handle_flow_ended(FlowEnded{1, failure, key_of(200), true, 999});
    EXPECT_EQ(*fwd->circuit().open_until, open_until);
    EXPECT_EQ(fwd->circuit().last_failure, now);
    // Opening the circuit set the count to zero, and failures during the open time don't add to
    // it.
    EXPECT_EQ(fwd->circuit().failures, 0u);
    send(101);
    EXPECT_FALSE(flow(key_of(101)));

    lane = {anytls_uot(), 2};
    // The forwarder sees the new generation when it handles this datagram, and that is when the
    // old node's circuit is dropped.
    send(102);
    EXPECT_TRUE(flow(key_of(102))) << "a node switch resets the circuit";
    EXPECT_FALSE(fwd->circuit().active);
}

TEST_F(Forwarder, TheOpenCircuitPassesAndOtherFailuresDoNotCount) {
    lane = {anytls_uot(), 1};
    for (int i = 0; i < 6; ++i) {
        send(static_cast<std::size_t>(i));
        // The stage name is found inside a longer text, and this one gets another prefix in
        // last_err than the landing failures do.
        fwd->handle_flow_ended(proxy_end(true, "x ovra2_uot_stream_open_failed y"));
    }
    EXPECT_EQ(proxy_counters.last_err(), "ovra2_uot_establishment_failed: x ovra2_uot_stream_open_failed y");
    // Exactly 15 s after the circuit opened. The next datagram passes and clears the state, with
    // no tick needed.
    now += 15s;
    send(50);
    EXPECT_TRUE(flow(key_of(50))) << "open_until has passed";
    EXPECT_EQ(fwd->circuit().failures, 0u);
    EXPECT_FALSE(fwd->circuit().open_until);

    for (int i = 0; i < 10; ++i) {
        // Ten failures, well above the six that open the circuit, but on ten keys, so that
        // tombstones don't interfere.
        send(static_cast<std::size_t>(60 + i));
        fwd->handle_flow_ended(proxy_end(true, "stream reset by the node"));
    }
    send(80);
    EXPECT_TRUE(flow(key_of(80))) << "failures without a landing stage leave the circuit alone";

    lane = {UdpLane{UdpLane::Ovra2Native{}}, 1};
    for (int i = 0; i < 3; ++i) {
        // Three failures of one key at the same moment would block it for 5 s on a UoT lane.
        send(90);
        fwd->handle_flow_ended(proxy_end(true, "anytls_landing_tls_failed"));
    }
    send(90);
    EXPECT_TRUE(flow(key_of(90))) << "native datagram flows pass tombstones";
}

TEST_F(Forwarder, ALateNoticeNeverRemovesANewerFlowOfItsKey) {
    const struct {
        const char* name;
        UdpSpec spec;
        bool proxy;
        std::uint64_t second_generation;
    } cases[] = {
        {"direct", kDirect, false, 1},
        {"proxy of the same lane generation", {}, true, 1},
        {"proxy of an older lane generation", {}, true, 2},
    };
    for (const auto& c : cases) {
        starter = Recorder{};
        lane = {anytls_uot(), 1};
        fwd = std::make_unique<UdpForwarder>(writer.first, starter, env());
        // The recorder keeps this first start, so its flow id is still at hand for the late notice
        // after the flow was evicted.
        send(0, c.spec);
        now += 180s;
        fwd->tick();  // the first flow is evicted; its task has not ended yet
        lane.generation = c.second_generation;
        send(0, c.spec);
        const auto key = key_of(0, c.spec);
        ASSERT_TRUE(flow(key)) << c.name;
        // In the first two cases both notices agree in key and generation, so the flow id is all
        // that tells the old flow from the new one.
        const auto first = c.proxy
                               ? FlowEnded{1, std::nullopt, key, false, starter.proxy[0].flow_id}
                               : FlowEnded{std::nullopt, std::nullopt, key, false, starter.direct[0].flow_id};
        const auto second =
            c.proxy ? FlowEnded{c.second_generation, std::nullopt, key, false, starter.proxy[1].flow_id}
                    : FlowEnded{std::nullopt, std::nullopt, key, false, starter.direct[1].flow_id};
        fwd->handle_flow_ended(first);
        EXPECT_TRUE(flow(key)) << c.name;
        fwd->handle_flow_ended(second);
        EXPECT_FALSE(flow(key)) << c.name;
        // Eviction already counted the first flow out. Had its late notice done so again, the
        // count would end at -1.
        EXPECT_EQ(stats.udp_flow_count.load(), 0) << c.name;
    }
}

TEST_F(Forwarder, ANewStreamLaneIsWarmedOncePerGeneration) {
    // Never run, so no connection is tried; the test sees only that warming was scheduled.
    boost::asio::io_context io;
    auto config = std::make_shared<ovra2::Ovra2ClientConfig>();
    config->server = "127.0.0.1:9";
    auto pool = ovra2::new_ovra2_pool(io.get_executor(), config);
    lane = {UdpLane{UdpLane::Ovra2Uot{pool}}, 3};
    send(0);
    // A second flow of the same generation, which must not schedule the warming again.
    send(1);
    EXPECT_TRUE(pool->maintenance_started.load());
    EXPECT_EQ(lines("[UDP-Ovra2-UoT] warm pool scheduled generation=3"), 1u);
    fwd.reset();
    starter = Recorder{};
    ovra2::close_ovra2_pool(*pool);
}

TEST_F(Forwarder, FragmentsAreCountedAndMalformedPacketsDroppedSilently) {
    // 0x2000 is the more-fragments bit with offset 0: the first piece of a datagram still holds a
    // UDP header but must not open a flow.
    send(0, {.fragment = 0x2000});
    EXPECT_EQ(tun.pump_drop.load(), 1u);
    EXPECT_EQ(tun.last_pump_drop.get(), "udp_fragment");
    send(0, {.udp_length_delta = 1});
    send(0, {.udp_length_delta = -5});
    // Still the one from the fragment: a UDP length that disagrees with the packet is dropped
    // without a count.
    EXPECT_EQ(tun.pump_drop.load(), 1u);
    EXPECT_TRUE(fwd->flows().empty());
    EXPECT_EQ(stats.udp_route_raw_ip.load(), 0u);
}

// Wraps the loop so that its return can be seen: `ended` is set only after udp_forwarder_loop has
// finished, its wait for the flow tasks included.
boost::asio::awaitable<void> run_loop(engine::tun::UdpReceiver rx, WriterSender writer, FlowStarter* starter,
                                      ForwarderEnv env, bool* ended) {
    co_await udp_forwarder_loop(std::move(rx), std::move(writer), *starter, std::move(env));
    *ended = true;
}

TEST_F(Forwarder, TheTaskServesPacketsAndNoticesUntilTheUdpChannelCloses) {
    boost::asio::io_context io;
    auto [udp_tx, udp_rx] = engine::tun::make_udp_channel(8);
    bool ended = false;
    // The loop serves the channel with a forwarder of its own. The fixture's `fwd` gets no packets
    // here, so the shared counters show the loop's flows alone.
    boost::asio::co_spawn(io, run_loop(std::move(udp_rx), writer.first, &starter, env(), &ended),
                          boost::asio::detached);
    ASSERT_EQ(udp_tx.try_send(packet_of(0)), engine::tun::UdpChannel::TrySend::Sent);
    ASSERT_EQ(udp_tx.try_send(packet_of(1)), engine::tun::UdpChannel::TrySend::Sent);
    ASSERT_TRUE(run_until(io, [&] { return starter.proxy.size() == 2; }));
    EXPECT_EQ(stats.udp_flow_count.load(), 2);

    auto& first = starter.proxy[0];
    // Sent through the sender in the start record, the way a flow task reports its end.
    ASSERT_EQ(
        first.ended.try_send(FlowEnded{first.generation, std::nullopt, first.key, false, first.flow_id}),
        FlowEndedChannel::TrySend::Sent);
    EXPECT_TRUE(run_until(io, [&] { return stats.udp_flow_count.load() == 1; }))
        << "the notice removed its flow";
    EXPECT_FALSE(ended);

    // Dropping the sender closes the channel, and the loop then lets go of its flows before it
    // waits for their tasks.
    udp_tx.reset();
    ASSERT_TRUE(run_until(io, [&] { return stats.udp_flow_count.load() == 0; }));
    EXPECT_TRUE(channel_ended(starter.proxy[1].flow)) << "the flows go with the forwarder";
    // Gives the loop 50 ms in which it could end too early; the recorder still holds the notice
    // senders.
    io.restart();
    io.run_for(50ms);
    EXPECT_FALSE(ended) << "the forwarder waits for its flow tasks";
    // The flow tasks finish: their notice senders go.
    for (auto& start : starter.proxy)
        start.ended.reset();
    EXPECT_TRUE(run_until(io, [&] { return ended; }));
}

// A flood that never lets the UDP channel run dry: every packet the forwarder handles brings the
// next. The forwarder must still give the other tasks of its thread (a timer, the flows it
// feeds) their turns while it lasts.
TEST_F(Forwarder, AFloodOfOneFlowLeavesTheOtherFlowsAndATimerOfItsThreadRunning) {
    boost::asio::io_context io;
    auto [udp_tx, udp_rx] = engine::tun::make_udp_channel(8);

    // Each flow task drains its channel on the same thread, counting what it took.
    struct Draining final : FlowStarter {
        boost::asio::io_context& io;
        // A map, because each task keeps a pointer to its count, and later insertions don't move
        // existing entries.
        std::map<std::uint16_t, std::size_t> taken;  // by source port
        explicit Draining(boost::asio::io_context& c) : io(c) {}
        void start_direct(DirectFlowStart) override {}
        // Only the receiver goes into the task. The rest of the record is destroyed on return,
        // notice sender included, so at shutdown the forwarder has no flow task to wait for.
        void start_proxy(ProxyFlowStart s) override {
            boost::asio::co_spawn(
                io,
                [](FlowReceiver rx, std::size_t* n) -> boost::asio::awaitable<void> {
                    for (;;) {
                        auto item = co_await rx.recv();
                        if (!item) co_return;
                        ++*n;
                    }
                }(std::move(s.flow), &taken[s.key.src_port]),
                boost::asio::detached);
        }
    } draining(io);

    std::size_t ticks = 0;
    bool stop_ticking = false;
    boost::asio::co_spawn(
        io,
        [](boost::asio::io_context* c, std::size_t* n, bool* stop) -> boost::asio::awaitable<void> {
            boost::asio::steady_timer timer(*c);
            while (!*stop) {
                // Already due when set, so each tick costs one turn of the io_context, and `ticks`
                // shows how often the loop gave way.
                timer.expires_after(0ms);
                co_await timer.async_wait(boost::asio::use_awaitable);
                ++*n;
            }
        }(&io, &ticks, &stop_ticking),
        boost::asio::detached);

    constexpr std::size_t kFlood = 20000;
    std::size_t refills = 0;
    std::optional<std::size_t> ticks_during, other_during;
    auto flooding = env();
    // The forwarder asks for the lane while it handles a packet, so this callback can put the next
    // packet in the channel before the loop looks there again.
    flooding.lane = [&] {
        if (refills < kFlood) {
            ++refills;
            // Every hundredth packet is for the other flow.
            udp_tx.try_send(packet_of(refills % 100 == 0 ? 1 : 0));
        } else if (!ticks_during) {
            // Taken at the first call after the last refill, while the forwarder is still at work.
            // Read any later, the numbers would include turns the others got after the flood.
            ticks_during = ticks;
            other_during = draining.taken[10001];
        }
        return lane;
    };
    bool ended = false;
    boost::asio::co_spawn(io,
                          run_loop(std::move(udp_rx), writer.first, &draining, std::move(flooding), &ended),
                          boost::asio::detached);
    ASSERT_EQ(udp_tx.try_send(packet_of(0)), engine::tun::UdpChannel::TrySend::Sent);
    ASSERT_TRUE(run_until(io, [&] { return ticks_during.has_value(); }));
    EXPECT_GT(*ticks_during, 10u) << "the timer stood still while the flood lasted";
    // 200 of the 20,000 refills go to source port 10001, so a fair loop passes this easily, while
    // one that never yields leaves it at 0.
    EXPECT_GT(*other_during, 10u) << "the other flow was fed but never ran";
    EXPECT_GT(draining.taken[10000], kFlood / 2);

    stop_ticking = true;
    udp_tx.reset();
    EXPECT_TRUE(run_until(io, [&] { return ended; }));
}

TEST_F(Forwarder, TheEndedTaskWaitsForItsFlowTasksOnlyUpToTheDrainLimit) {
    boost::asio::io_context io;
    auto [udp_tx, udp_rx] = engine::tun::make_udp_channel(8);
    auto limited = env();
    // Real time, far below the 5 s of run_until, so the test can tell the limit from a loop that
    // waits forever.
    limited.limits.drain = 100ms;
    bool ended = false;
    boost::asio::co_spawn(io, run_loop(std::move(udp_rx), writer.first, &starter, std::move(limited), &ended),
                          boost::asio::detached);
    ASSERT_EQ(udp_tx.try_send(packet_of(0)), engine::tun::UdpChannel::TrySend::Sent);
    ASSERT_TRUE(run_until(io, [&] { return starter.proxy.size() == 1; }));
    // The recorder keeps the flow's notice sender to the end of the test, so nothing but the limit
    // can finish the wait.
    udp_tx.reset();
    // The flow task never finishes; the forwarder still ends.
    EXPECT_TRUE(run_until(io, [&] { return ended; }));
}

}  // namespace
}  // namespace tessel::udp
