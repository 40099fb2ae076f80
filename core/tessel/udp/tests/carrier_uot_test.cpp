/*
 * Runs the ovra2 UoT lane on real loopback TCP connections. In the first test datagrams queued on
 * the flow channel travel through the lane to an echoing node and return as IP packets on the
 * writer channel, where they are compared with what was sent. The second test leaves a flow stuck
 * while opening and destroys the runtime under it. The coroutines run on runtime threads and the
 * test thread polls for their results.
 */
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "ovra2/carrier_stream.hpp"
#include "ovra2/tcp.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/byte_stream.hpp"
#include "tessel/stats/stats.hpp"
#include "tessel/udp/uot_lanes.hpp"

namespace tessel::udp {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The node's side on loopback: takes the request, then sends every packet back as it came.
asio::awaitable<void> echo_node(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<Bytes> request) {
    // Errors come back as values here, so a closed connection ends the node quietly instead of
    // throwing out of a detached coroutine.
    auto [ec, s] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Two leading bytes, four of IPv4 address and two of port make up the request for an IPv4
    // target.
    request->resize(8);
    auto [rec, rn] =
        co_await asio::async_read(s, asio::buffer(*request), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    for (;;) {
        Bytes head(9);
        auto [hec, hn] =
            co_await asio::async_read(s, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
        if (hec) co_return;
        Bytes packet = head;
        // The last two of the nine head bytes are the payload length, high byte first: 0x75 0x30
        // is 30000, which makes a packet of 30009 bytes.
        packet.resize(9 + ((std::size_t{head[7]} << 8) | head[8]));
        auto [pec, pn] = co_await asio::async_read(s, asio::buffer(packet.data() + 9, packet.size() - 9),
                                                   asio::as_tuple(asio::use_awaitable));
        if (pec) co_return;
        auto [wec, wn] =
            co_await asio::async_write(s, asio::buffer(packet), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
    }
}

// The endpoint is taken by value, so it lives in the coroutine frame across the connect.
asio::awaitable<Result<SharedUotStream>> connect_carrier(tcp::endpoint to) {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(to, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(IoError::from_error_code(ec));
    co_return make_uot_stream(ovra2::CarrierStream(std::move(s)));
}

// The ovra2 lane over a real TCP carrier: the request, then datagrams both ways on one stream.
TEST(CarrierUot, Ovra2FlowOverATcpCarrier) {
    runtime::Runtime rt{2};
    // The acceptor listens from its construction on, so the flow may connect before the node
    // reaches its accept. Port 0 lets the system choose a free one.
    auto acceptor = rt.block_on([]() -> asio::awaitable<std::shared_ptr<tcp::acceptor>> {
        co_return std::make_shared<tcp::acceptor>(co_await asio::this_coro::executor,
                                                  tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    });
    auto request = std::make_shared<Bytes>();
    asio::co_spawn(asio::make_strand(rt.io()), echo_node(acceptor, request), asio::detached);
    const tcp::endpoint node = acceptor->local_endpoint();

    const FlowKey key{asio::ip::make_address_v4("10.0.0.2"), 40000, asio::ip::make_address_v4("192.0.2.8"),
                      53};
    auto [flow_tx, flow_rx] = FlowChannel::make(kFlowChannelCapacity);
    auto [writer_tx, writer_rx] = engine::tun::make_writer_channel();
    const std::vector<Payload> sent{{1}, {2, 2}, {3, 3, 3}, Payload(30000, 4), Payload(3000, 5)};
    // Queued before the flow starts, so the datagrams are already waiting while it opens its
    // stream.
    for (const auto& p : sent)
        flow_tx.try_send(p);
    // Captures the endpoint by value, since the flow calls this later on another thread.
    UotDial dial = [node]() { return connect_carrier(node); };
    const net::Target target = net::Target::of(key.dst_ip, key.dst_port);
    auto task = runtime::spawn_task(
        asio::make_strand(rt.io()),
        ovra2_uot_flow(std::move(dial),
                       UotFlowInputs{std::move(flow_rx), std::move(writer_tx), target, key, {}}));
    std::vector<engine::tun::Packet> got;
    EXPECT_TRUE(testing_support::eventually(
        [&] {
            while (auto p = writer_rx.try_recv())
                got.push_back(std::move(*p));
            return got.size() >= sent.size();
        },
        10s));
    // The node echoes nothing before it has read the whole request, so replies having arrived mean
    // these bytes are complete. The last two, 0x0035, are port 53.
    EXPECT_EQ(*request, (Bytes{0x00, 0x01, 192, 0, 2, 8, 0x00, 0x35}));
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // 28 is the IPv4 header of 20 bytes plus the UDP header of 8.
        ASSERT_EQ(got[i].size(), 28 + sent[i].size()) << i;
        EXPECT_TRUE(std::equal(sent[i].begin(), sent[i].end(), got[i].begin() + 28)) << i;
    }
    // Dropping the sender closes the channel, which lets the flow end; the join below waits for
    // that.
    flow_tx.reset();
    auto end = rt.block_on(task.join());
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end) << (*end)->display();
    acceptor->close();
}

// A flow still opening its stream when the runtime goes, as at shutdown: its frames are destroyed
// while suspended, and what they were given is freed once (a second free aborts under ASan).
TEST(CarrierUot, FlowDestroyedWhileOpeningFreesItsInputsOnce) {
    auto& starts = stats_counters().uot_flow_starts;
    // The counter outlives a single test, so the check compares against its value at this point.
    const auto starts_before = starts.load();
    {
        // Declared first in this scope and therefore destroyed last, after the task handle, the
        // channels, the pool and the acceptor.
        runtime::Runtime rt{1};
        // A node that takes the connection and never answers its hello.
        tcp::acceptor silent(rt.io(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        ovra2::Ovra2ClientConfig config;
        config.server = fmt::format("127.0.0.1:{}", silent.local_endpoint().port());
        config.pool_size = 1;
        auto pool = ovra2::new_ovra2_pool(rt.executor(), std::make_shared<const ovra2::Ovra2ClientConfig>(config));
        pool->uot = true;
        const FlowKey key{asio::ip::make_address_v4("10.0.0.2"), 40000, asio::ip::make_address_v4("192.0.2.8"),
                          53};
        auto [flow_tx, flow_rx] = FlowChannel::make(kFlowChannelCapacity);
        auto [writer_tx, writer_rx] = engine::tun::make_writer_channel();
        flow_tx.try_send(Payload{1});
        // The name is 157 characters long, too long for a string's inline buffer, so it owns heap
        // memory that a second free would hit.
        auto target = net::Target::named(fmt::format("{0}.{0}.{0}.test", std::string(50, 'x')), 53);
        auto task = runtime::spawn_task(
            asio::make_strand(rt.io()),
            ovra2_uot_flow(std::move(writer_tx), std::move(target), std::move(flow_rx), pool, key));
        // The counter shows that the flow has begun; the pause then gives it time to suspend in
        // the opening, and the last check confirms it has not finished.
        ASSERT_TRUE(testing_support::eventually([&] { return starts.load() > starts_before; }, 10s));
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(task.is_finished());
    }
}

}  // namespace
}  // namespace tessel::udp
