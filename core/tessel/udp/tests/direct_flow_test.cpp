/*
 * Drives the direct flow against real UDP sockets on loopback. A test queues payloads on the flow
 * channel, a server socket receives them and learns the flow's own address from the sender, and
 * its answers come back as IP packets on the writer channel. The flow runs on the runtime's
 * threads while the test thread blocks or polls with a time limit, so a lost datagram fails a test
 * instead of hanging it. Closing the flow channel ends the flow, which then sends its notice.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/runtime.hpp"
#include "tessel/stats/stats.hpp"
#include "tessel/udp/direct_flow.hpp"
#include "udp_test_support.hpp"

namespace tessel::udp {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A UDP socket on 127.0.0.1 with a port of its own; receives wait at most 5 s.
struct LoopbackSocket {
    // Port 0 lets the system choose a free port, and a given number asks for that one. The port
    // field is read back from the socket, so it shows what was really bound.
    explicit LoopbackSocket(std::uint16_t at = 0) {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(at);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
        // Without this limit a datagram that never comes would block the test thread for good.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~LoopbackSocket() { ::close(fd); }
    // The payload and where it came from; an empty sender when nothing came.
    std::pair<std::string, sockaddr_in> receive() {
        char buf[2048];
        sockaddr_in from{};
        socklen_t n = sizeof from;
        const auto got = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
        // A result of 0 is an empty datagram and still returns its sender; a negative one means a
        // timeout or an error.
        if (got < 0) return {"", sockaddr_in{}};
        return {std::string(buf, static_cast<std::size_t>(got)), from};
    }
    void send_to(const sockaddr_in& to, std::string_view payload) {
        ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    int fd = -1;
    std::uint16_t port = 0;
};

// Tries once before looking at the clock, so even a limit of zero makes one attempt. After the
// limit it returns the last empty result.
template <class Rx>
auto poll(Rx& rx, std::chrono::milliseconds limit = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto got = rx.try_recv();
        if (got || std::chrono::steady_clock::now() >= until) return got;
        std::this_thread::sleep_for(2ms);
    }
}

// In an IPv4 header the source address starts at byte 12 and the destination at byte 16.
std::string address_at(const Bytes& packet, std::size_t at) {
    return engine::Ipv4({packet[at], packet[at + 1], packet[at + 2], packet[at + 3]}).to_string();
}

TEST(DirectFlow, CarriesDatagramsBothWaysAndTakesRepliesOnlyFromItsDestination) {
    runtime::Runtime rt{2};
    LoopbackSocket server;
    LoopbackSocket stranger;
    auto [flow_tx, flow_rx] = FlowChannel::make(kFlowChannelCapacity);
    auto [ended_tx, ended_rx] = FlowEndedChannel::make(4);
    auto [writer_tx, writer_rx] = engine::tun::make_writer_channel(16);
    const FlowKey key{engine::Ipv4({10, 0, 0, 2}), 51000, engine::Ipv4({127, 0, 0, 1}), server.port};
    DirectFlowStart start{writer_tx,
                          engine::tun::to_string(key),
                          std::move(flow_rx),
                          ended_tx,
                          key,
                          engine::Ipv4({127, 0, 0, 1}),
                          42};
    // Drops the test's own senders, so that those handed to the flow are the ones left.
    writer_tx.reset();
    ended_tx.reset();
    boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), udp_direct_flow(std::move(start)),
                          boost::asio::detached);

    ASSERT_EQ(flow_tx.try_send(Payload{'h', 'i'}), FlowChannel::TrySend::Sent);
    // The flow's socket has a port the test does not know in advance, so the first datagram has to
    // arrive before anyone can send back to it.
    const auto [first, flow_address] = server.receive();
    ASSERT_EQ(first, "hi");

    auto& stats = stats_counters();
    // Read before the stray datagram is sent, because the check at the end uses the difference.
    const auto strays = stats.udp_direct_foreign_source.load();
    // Goes out ahead of the real reply: if the flow let it through, it would be the first packet
    // the writer channel yields.
    stranger.send_to(flow_address, "stray");
    server.send_to(flow_address, "reply");
    server.send_to(flow_address, "");

    const auto reply = poll(writer_rx);
    ASSERT_TRUE(reply);
    EXPECT_EQ(payload_of(*reply), "reply") << "the stranger's datagram never reaches the application";
    // 20 bytes of IPv4 header, 8 of UDP header and the 5 of "reply".
    EXPECT_EQ(reply->size(), 33u);
    EXPECT_EQ(be16(*reply, 2), 33u);
    EXPECT_EQ(folded_sum(reply->data(), 20), 0xFFFF);
    EXPECT_EQ(address_at(*reply, 12), "127.0.0.1");
    EXPECT_EQ(address_at(*reply, 16), "10.0.0.2");
    // Ports and addresses are those of the key turned round: the reply comes from the server and
    // goes to the application's port 51000.
    EXPECT_EQ(be16(*reply, 20), server.port);
    EXPECT_EQ(be16(*reply, 22), 51000);
    EXPECT_EQ(be16(*reply, 24), 8u + 5u);

    const auto empty = poll(writer_rx);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 28u) << "a zero-length reply is an empty datagram";
    EXPECT_EQ(be16(*empty, 24), 8u);

    ASSERT_EQ(flow_tx.try_send(Payload{'a', 'g', 'a', 'i', 'n'}), FlowChannel::TrySend::Sent);
    EXPECT_EQ(server.receive().first, "again");
    server.send_to(flow_address, "more");
    const auto more = poll(writer_rx);
    ASSERT_TRUE(more) << "the receive side goes on after an empty datagram";
    EXPECT_EQ(payload_of(*more), "more");

    flow_tx.reset();
    const auto notice = poll(ended_rx);
    ASSERT_TRUE(notice) << "a closed channel ends the flow";
    EXPECT_EQ(notice->key, key);
    EXPECT_EQ(notice->flow_id, 42u);
    EXPECT_FALSE(notice->proxy_generation);
    EXPECT_FALSE(notice->failure);
    EXPECT_FALSE(notice->failed);
    // Checked after the end notice, when the flow has finished its work and a late packet can no
    // longer slip past the check.
    EXPECT_FALSE(writer_rx.try_recv()) << "nothing else arrived, the stray datagram included";
    EXPECT_EQ(stats.udp_direct_foreign_source.load() - strays, 1u) << "the stray datagram was counted";
}

// A datagram to a port nobody listens on comes back as an ICMP refusal, which the connected
// socket reports on its next receive. The flow must go on: once the port is open, the answer
// to the next request reaches the application.
TEST(DirectFlow, AnIcmpRefusalIsCountedAndLaterRepliesStillArrive) {
    runtime::Runtime rt{2};
    std::uint16_t port = 0;
    {
        // Binding finds a free port and the end of this scope closes it again, so nobody listens
        // there when the first datagram goes out.
        LoopbackSocket probe;
        port = probe.port;
    }
    auto [flow_tx, flow_rx] = FlowChannel::make(kFlowChannelCapacity);
    auto [ended_tx, ended_rx] = FlowEndedChannel::make(4);
    auto [writer_tx, writer_rx] = engine::tun::make_writer_channel(16);
    const FlowKey key{engine::Ipv4({10, 0, 0, 2}), 51001, engine::Ipv4({127, 0, 0, 1}), port};
    DirectFlowStart start{
        writer_tx, engine::tun::to_string(key), std::move(flow_rx), ended_tx, key, key.dst_ip, 7};
    writer_tx.reset();
    ended_tx.reset();
    auto& stats = stats_counters();
    const auto icmp = stats.udp_direct_icmp_errors.load();
    boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), udp_direct_flow(std::move(start)),
                          boost::asio::detached);

    ASSERT_EQ(flow_tx.try_send(Payload{'a'}), FlowChannel::TrySend::Sent);
    // Waits up to 500 times 10 ms, about 5 s, for the refusal to be counted on another thread.
    // Sending the next datagram before that would mix the two steps.
    for (int i = 0; i < 500 && stats.udp_direct_icmp_errors.load() == icmp; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(stats.udp_direct_icmp_errors.load() - icmp, 1u);

    // Has to take the very port of the flow's key, since the flow sends there and accepts answers
    // from nowhere else.
    LoopbackSocket server(port);
    // The constructor does not look at the result of its bind; a port that was taken meanwhile
    // shows up here.
    ASSERT_EQ(server.port, port);
    ASSERT_EQ(flow_tx.try_send(Payload{'b'}), FlowChannel::TrySend::Sent);
    const auto [request, flow_address] = server.receive();
    ASSERT_EQ(request, "b");
    server.send_to(flow_address, "answer");
    const auto reply = poll(writer_rx);
    ASSERT_TRUE(reply) << "the flow went deaf after the refusal";
    EXPECT_EQ(payload_of(*reply), "answer");
    EXPECT_FALSE(ended_rx.try_recv()) << "the flow goes on";

    // Closes the channel so that the flow ends, and waits for its notice before the runtime is
    // destroyed.
    flow_tx.reset();
    EXPECT_TRUE(poll(ended_rx));
}

}  // namespace
}  // namespace tessel::udp
